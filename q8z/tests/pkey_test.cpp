// Keys and signatures: RSA PKCS#1 v1.5 against the openssl command line byte for byte, PSS
// against python3-cryptography, the NIST and RSA vectors, ECDSA, the constant-time decryption,
// and the loading and matching of keys.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "q8z/ecc.h"
#include "q8z/mem.h"
#include "q8z/pkey.h"
#include "q8z/random.h"
#include "tests/q8z_pki_test_util.h"

using namespace q8z_test;

namespace {

// A hash state over a message, freed with the fixture.
struct Digest {
    q8z_hash_state state{};
    Digest(q8z_hash_algorithm alg, const Bytes &msg) {
        EXPECT_EQ(q8z_hash_new(&state), 0);
        // Comes before q8z_hash_init, because that call picks the algorithm, and some tests here
        // hash with MD5 or MD5+SHA-1.
        q8z_hash_allow_md5_for_fips(&state);
        EXPECT_EQ(q8z_hash_init(&state, alg), 0) << q8z_strerror_name(q8z_errno);
        // The length is narrowed to 32 bits, so a message must stay below 4 GiB.
        EXPECT_EQ(q8z_hash_update(&state, msg.data(), static_cast<uint32_t>(msg.size())), 0);
    }
    ~Digest() { q8z_hash_free(&state); }
};

// Owns one library key and frees it when the scope ends, also when an ASSERT leaves the test
// early. Hold it by name and pass &key.key around: a copy would free the same underlying key
// twice. Raw pointers taken from key.pkey are borrowed and end with this object.
struct Key {
    q8z_pkey key{};
    ~Key() { q8z_pkey_free(&key); }
};

// The longest signature the key can make, not the length of a given one: an RSA signature fills
// it, while an ECDSA signature is often shorter. If the call fails, the failure is recorded and
// the result is 0.
uint32_t size_of(const q8z_pkey *key) {
    uint32_t size = 0;
    EXPECT_TRUE(q8z_result_is_ok(q8z_pkey_size(key, &size)));
    return size;
}

// Signs msg with the key; the signature has the length the call reports.
Bytes sign(const q8z_pkey *key, q8z_signature_algorithm alg, q8z_hash_algorithm hash, const Bytes &msg) {
    Digest d(hash, msg);
    // The buffer starts at the largest size, since q8z_pkey_sign refuses a blob that is even one
    // byte shorter, whatever length the signature would have had.
    Bytes sig(size_of(key));
    q8z_blob blob = blob_of(sig);
    EXPECT_EQ(q8z_pkey_sign(key, alg, &d.state, &blob), 0) << q8z_strerror_name(q8z_errno);
    // blob.size is the capacity on the way in and the signature length on the way out. A P-256
    // signature of 70 bytes in a 72-byte buffer is cut to 70 here, so no stray tail reaches a
    // verifier.
    sig.resize(blob.size);
    return sig;
}

// Returns the library's code unchanged and leaves q8z_errno as the call set it, so callers can
// check the exact error. The message is hashed anew on each call because verifying uses up the
// hash state. The signature comes by value, so the blob points at a private copy and the caller's
// vector stays as it is.
int verify(const q8z_pkey *key, q8z_signature_algorithm alg, q8z_hash_algorithm hash, const Bytes &msg, Bytes sig) {
    Digest d(hash, msg);
    q8z_blob blob = blob_of(sig);
    return q8z_pkey_verify(key, alg, &d.state, &blob);
}

// An EVP_PKEY from RSA numbers (private when d is given).
EVP_PKEY *rsa_from_numbers(const Bytes &n, const Bytes &e, const Bytes &d = {}) {
    OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
    BIGNUM *bn_n = BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr);
    BIGNUM *bn_e = BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr);
    // An empty d means a public key. The null pointer then skips the push below and is harmless to
    // BN_free at the end.
    BIGNUM *bn_d = d.empty() ? nullptr : BN_bin2bn(d.data(), static_cast<int>(d.size()), nullptr);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn_n);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, bn_e);
    if (bn_d != nullptr) OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_D, bn_d);
    // The builder only keeps pointers to the pushed numbers until this call copies them into
    // params, so the BIGNUMs may not be freed any earlier.
    OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY *pkey = nullptr;
    EVP_PKEY_fromdata_init(ctx);
    // The selection must agree with what was pushed: n and e for a public key, n, e and d for a
    // key pair. No primes are given, so the private key works from n and d alone. pkey stays null
    // when libcrypto refuses the numbers, and otherwise belongs to the caller.
    EVP_PKEY_fromdata(ctx, &pkey, d.empty() ? EVP_PKEY_PUBLIC_KEY : EVP_PKEY_KEYPAIR, params);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(bn_n);
    BN_free(bn_e);
    BN_free(bn_d);
    return pkey;
}

// The labelled hex blocks of the RSA example files ("# Label:" then lines of hex pairs).
std::vector<std::pair<std::string, Bytes>> labelled_blocks(const std::string &relative) {
    std::ifstream in(std::string(Q8Z_VECTORS_DIR) + "/" + relative);
    EXPECT_TRUE(in.good()) << relative;
    std::vector<std::pair<std::string, Bytes>> blocks;
    std::string line;
    // True only between a label line and the next blank, '#' or '=' line. Text outside a block is
    // skipped, so titles and rulers in the file are never read as hex.
    bool in_block = false;
    while (std::getline(in, line)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        // The label is the text between "# " and the final colon: "# Modulus:" has 10 characters,
        // and substr(2, 7) gives "Modulus". A '#' line without that colon is a plain remark and
        // falls through to the next test, which ends the block.
        if (line.rfind("# ", 0) == 0 && !line.empty() && line.back() == ':') {
            blocks.emplace_back(line.substr(2, line.size() - 3), Bytes{});
            in_block = true;
            continue;
        }
        if (line.empty() || line[0] == '#' || line[0] == '=') {
            in_block = false;
            continue;
        }
        if (in_block) {
            std::string hex;
            for (char c : line) if (c != ' ') hex.push_back(c);
            const Bytes b = from_hex(hex);
            // Lines are appended to the newest block, so a number spread over several lines
            // becomes one byte string.
            blocks.back().second.insert(blocks.back().second.end(), b.begin(), b.end());
        }
    }
    return blocks;
}

// One test case with its key copied in, so that each example stands alone although the file states
// a key once for many messages.
struct RsaExample {
    Bytes n, e, d, message, result;
};

// Keys and (message, result) pairs of an RSA example file; message_label names the input
// block and result_label the output block.
std::vector<RsaExample> rsa_examples(const std::string &relative, const std::string &message_label,
                                     const std::string &result_label) {
    std::vector<RsaExample> out;
    // These keep their values from block to block. A result block takes whatever key and message
    // came last, so the file must give both before the result.
    Bytes n, e, d, message;
    // The label "Exponent" is used for two numbers, and only the block before it tells them apart.
    // After "Public exponent" it is the private exponent d, otherwise it is e. For the labels
    // Modulus, Public exponent, Exponent the last block therefore goes to d.
    std::string previous;
    for (auto &[label, bytes] : labelled_blocks(relative)) {
        if (label == "Modulus") {
            n = bytes;
        } else if (label == "Exponent") {
            (previous == "Public exponent" ? d : e) = bytes;
        } else if (label == message_label) {
            message = bytes;
        } else if (label == result_label) {
            // The result block completes an example. The key is kept afterwards, so the next
            // message and result pair reuses it.
            out.push_back({n, e, d, message, bytes});
        }
        previous = label;
    }
    return out;
}

// Pairs the library's hash with libcrypto's name for it. The same name serves
// EVP_get_digestbyname, the "openssl dgst" option and the pkeyutl digest setting, so it must be
// valid in all three.
struct HashCase {
    q8z_hash_algorithm alg;
    const char *openssl_name;
};
// The order matters: the PSS test walks this table alongside its own list of Python names, so a
// new entry needs one at the same place there.
const HashCase kHashes[] = {
    {Q8Z_HASH_SHA1, "sha1"},     {Q8Z_HASH_SHA224, "sha224"}, {Q8Z_HASH_SHA256, "sha256"},
    {Q8Z_HASH_SHA384, "sha384"}, {Q8Z_HASH_SHA512, "sha512"},
};

// A reference digest that does not pass through the library's hash code. The buffer has room for
// the longest digest and is then cut to the real length, such as 32 bytes for sha256.
Bytes evp_digest(const char *name, const Bytes &msg) {
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    EVP_Digest(msg.data(), msg.size(), out.data(), &len, EVP_get_digestbyname(name), nullptr);
    out.resize(len);
    return out;
}

class PkeyTest : public Q8zTest {};

TEST_F(PkeyTest, Pkcs1SignaturesEqualOpensslAndVerifyThere) {
    Key priv;
    load_private_key("rsa", &priv.key);
    ScratchDir dir;
    const Bytes msg = bytes_of("The quick brown fox signs a ServerKeyExchange");
    write_file(dir.file("msg.bin"), msg);
    // The public key is derived from the same private key file the library loaded, so the checks
    // by the command line tool below are against the matching half.
    ASSERT_EQ(run_in(dir.path(), "openssl pkey -in " + pki_file("rsa.key") + " -pubout -out pub.pem"), 0);
    for (const HashCase &h : kHashes) {
        SCOPED_TRACE(h.openssl_name);
        const Bytes sig = sign(&priv.key, Q8Z_SIGNATURE_RSA, h.alg, msg);
        // The modulus is 256 bytes long, and an RSA signature always has the length of the
        // modulus.
        EXPECT_EQ(sig.size(), 256u);
        // pkeyutl signs a finished digest and adds the DigestInfo named by its digest option, so
        // it gets the digest. The dgst command further down hashes for itself and gets msg.bin.
        write_file(dir.file("digest.bin"), evp_digest(h.openssl_name, msg));
        ASSERT_EQ(run_in(dir.path(), std::string("openssl pkeyutl -sign -inkey ") + pki_file("rsa.key") +
                                         " -in digest.bin -pkeyopt digest:" + h.openssl_name + " -out ref.bin"),
                  0);
        // PKCS#1 v1.5 padding holds nothing random, so two correct signers must agree on every
        // byte. The same comparison would fail for PSS or ECDSA.
        EXPECT_EQ(to_hex(sig), to_hex(read_file(dir.file("ref.bin"))));
        write_file(dir.file("sig.bin"), sig);
        EXPECT_EQ(run_in(dir.path(), std::string("openssl dgst -") + h.openssl_name +
                                         " -verify pub.pem -signature sig.bin msg.bin"),
                  0);
        EXPECT_EQ(verify(&priv.key, Q8Z_SIGNATURE_RSA, h.alg, msg, sig), 0);
    }
    // TLS 1.0/1.1: the bare 36-byte MD5+SHA-1 digest, no DigestInfo.
    const Bytes sig = sign(&priv.key, Q8Z_SIGNATURE_RSA, Q8Z_HASH_MD5_SHA1, msg);
    write_file(dir.file("sig.bin"), sig);
    std::string recovered;
    // verifyrecover undoes the RSA operation and the padding and prints the signed content itself.
    // With 100 bytes to a line, xxd puts the 36 bytes on a single line, so the output has one
    // newline, at its end.
    ASSERT_EQ(run_in(dir.path(), "openssl pkeyutl -verifyrecover -pubin -inkey pub.pem -in sig.bin | xxd -p -c 100",
                     &recovered),
              0);
    // The order is part of the format: 16 bytes of MD5 first, then 20 bytes of SHA-1.
    EXPECT_EQ(recovered, to_hex(evp_digest("md5", msg)) + to_hex(evp_digest("sha1", msg)) + "\n");
    EXPECT_EQ(verify(&priv.key, Q8Z_SIGNATURE_RSA, Q8Z_HASH_MD5_SHA1, msg, sig), 0);
    Bytes bad = sig;
    // One flipped bit leaves the length right, so the refusal comes from the content of the
    // signature and not from a size check.
    bad[10] ^= 1;
    EXPECT_Q8Z_FAIL(verify(&priv.key, Q8Z_SIGNATURE_RSA, Q8Z_HASH_MD5_SHA1, msg, bad), Q8Z_ERR_VERIFY_SIGNATURE);
}

TEST_F(PkeyTest, PssSignaturesVerifyInPythonWithDigestLengthSalt) {
    Key rsa, pss, pss_public;
    load_private_key("rsa", &rsa.key);
    load_private_key("pss", &pss.key);
    // The RSA-PSS kind verifies only with a public key, so its signatures need this second object.
    // The plain RSA key below checks its own signatures.
    load_public_key("pss", &pss_public.key);
    const Bytes msg = bytes_of("CertificateVerify content");
    // The script is gathered first and run once. Each signature adds one call of check, which
    // takes message and signature as hex so that any byte fits into the Python source. The salt
    // length is fixed to the digest size, so a signature with another salt does not pass.
    std::string script =
        "from cryptography.hazmat.primitives import hashes, serialization\n"
        "from cryptography.hazmat.primitives.asymmetric import padding\n"
        "def check(keyfile, name, msg, sig):\n"
        "    key = serialization.load_pem_private_key(open(keyfile, 'rb').read(), None).public_key()\n"
        "    h = getattr(hashes, name)()\n"
        "    key.verify(bytes.fromhex(sig), bytes.fromhex(msg),\n"
        "               padding.PSS(mgf=padding.MGF1(h), salt_length=h.digest_size), h)\n";
    // Indexed in step with kHashes. These are class names in Python's hashes module, looked up by
    // getattr.
    const char *py_names[] = {"SHA1", "SHA224", "SHA256", "SHA384", "SHA512"};
    int i = 0;
    for (const HashCase &h : kHashes) {
        const Bytes a = sign(&rsa.key, Q8Z_SIGNATURE_RSA_PSS_RSAE, h.alg, msg);
        const Bytes b = sign(&pss.key, Q8Z_SIGNATURE_RSA_PSS_PSS, h.alg, msg);
        EXPECT_EQ(verify(&rsa.key, Q8Z_SIGNATURE_RSA_PSS_RSAE, h.alg, msg, a), 0);
        EXPECT_EQ(verify(&pss_public.key, Q8Z_SIGNATURE_RSA_PSS_PSS, h.alg, msg, b), 0);
        script += std::string("check('") + pki_file("rsa.key") + "', '" + py_names[i] + "', '" + to_hex(msg) + "', '" +
                  to_hex(a) + "')\n";
        script += std::string("check('") + pki_file("pss.key") + "', '" + py_names[i] + "', '" + to_hex(msg) + "', '" +
                  to_hex(b) + "')\n";
        ++i;
    }
    // key.verify raises an exception on a bad signature, which ends the script. "ok" is therefore
    // printed only after all ten checks, five hashes with two keys each, have passed.
    script += "print('ok')\n";
    EXPECT_EQ(run_python(script), "ok");
}

TEST_F(PkeyTest, Pkcs1SignVectors) {
    const auto examples = rsa_examples("asymmetric/RSA/pkcs1v15sign-vectors.txt", "Message to be signed", "Signature");
    // The exact count guards the parser as well: a wrong path or a changed label would otherwise
    // give an empty list and a loop that tests nothing.
    ASSERT_EQ(examples.size(), 300u);
    for (size_t i = 0; i < examples.size(); ++i) {
        const RsaExample &x = examples[i];
        SCOPED_TRACE(i);
        Key pub, priv;
        // The verifying key is built without d, so this half of the check cannot lean on private
        // numbers.
        wrap_evp_key(rsa_from_numbers(x.n, x.e), &pub.key);
        wrap_evp_key(rsa_from_numbers(x.n, x.e, x.d), &priv.key);
        EXPECT_EQ(verify(&pub.key, Q8Z_SIGNATURE_RSA, Q8Z_HASH_SHA1, x.message, x.result), 0);
        // Deterministic: the same bytes again.
        EXPECT_EQ(to_hex(sign(&priv.key, Q8Z_SIGNATURE_RSA, Q8Z_HASH_SHA1, x.message)), to_hex(x.result));
    }
}

TEST_F(PkeyTest, PssVerifyVectorsWithOtherSaltLengthsAreRefused) {
    // NIST SigVerPSS: salt length 10, never the digest length. A P record is a valid PSS signature
    // (libcrypto, told the salt length, takes it) that TLS does not accept: its salt must be as
    // long as the digest (RFC 8446 section 4.2.3). F records are refused as well.
    std::ifstream in(std::string(Q8Z_VECTORS_DIR) + "/asymmetric/RSA/FIPS_186-2/SigVerPSS_186-3.rsp");
    ASSERT_TRUE(in.good());
    std::map<std::string, q8z_hash_algorithm> algs = {{"SHA1", Q8Z_HASH_SHA1},     {"SHA224", Q8Z_HASH_SHA224},
                                                      {"SHA256", Q8Z_HASH_SHA256}, {"SHA384", Q8Z_HASH_SHA384},
                                                      {"SHA512", Q8Z_HASH_SHA512}};
    std::map<std::string, std::string> md_names = {
        {"SHA1", "SHA1"}, {"SHA224", "SHA224"}, {"SHA256", "SHA256"}, {"SHA384", "SHA384"}, {"SHA512", "SHA512"}};
    // Each field keeps its value until the same name appears again, so a modulus given once serves
    // the records that follow it.
    std::string line, n, sha, e, msg, s;
    int valid = 0, invalid = 0;
    while (std::getline(in, line)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        // Section headers, blank lines and remarks have no " = " and are skipped. The value starts
        // three characters after the match: "S = 1f" splits into "S" and "1f".
        const auto eq = line.find(" = ");
        if (eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq), value = line.substr(eq + 3);
        if (key == "n") n = value;
        else if (key == "SHAAlg") sha = value;
        else if (key == "e") e = value;
        else if (key == "Msg") msg = value;
        else if (key == "S") s = value;
        else if (key == "Result") {
            // Result is the line that triggers the check, so the fields it needs must have been
            // read by then.
            Key pub;
            wrap_evp_key(rsa_from_numbers(from_hex(n), from_hex(e)), &pub.key);
            const Bytes sig = from_hex(s);
            // n is still hex text here, four bits to a digit: 256 digits show as 1024.
            SCOPED_TRACE(std::to_string(n.size() * 4) + " " + sha + " " + msg);
            // The refusal is expected before the record's own verdict is looked at, because P and
            // F records must both fail under the TLS salt rule.
            EXPECT_Q8Z_FAIL(verify(&pub.key, Q8Z_SIGNATURE_RSA_PSS_RSAE, algs.at(sha), from_hex(msg), sig),
                            Q8Z_ERR_VERIFY_SIGNATURE);
            if (value[0] == 'P') {
                // The record is valid with its own salt length.
                const Bytes digest = evp_digest(md_names.at(sha).c_str(), from_hex(msg));
                // The context works on the key inside pub, so both verifiers see the very same key
                // object.
                EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(pub.key.pkey, nullptr);
                ASSERT_NE(ctx, nullptr);
                EXPECT_EQ(EVP_PKEY_verify_init(ctx), 1);
                // The padding mode has to be set before the salt length, which libcrypto accepts
                // only for PSS.
                EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PSS_PADDING), 1);
                EXPECT_EQ(EVP_PKEY_CTX_set_signature_md(ctx, EVP_get_digestbyname(md_names.at(sha).c_str())), 1);
                EXPECT_EQ(EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, 10), 1);
                EXPECT_EQ(EVP_PKEY_verify(ctx, sig.data(), sig.size(), digest.data(), digest.size()), 1);
                EVP_PKEY_CTX_free(ctx);
                ++valid;
            } else {
                ++invalid;
            }
        }
    }
    // Lower bounds on both kinds of record, so that a file that is read wrongly cannot pass by
    // checking nothing.
    EXPECT_GT(valid, 20);
    EXPECT_GT(invalid, 20);
}

// A PSS signature over a digest made with libcrypto, with the salt length given (and the
// signature and MGF1 digest md).
Bytes evp_pss_sign(EVP_PKEY *key, const EVP_MD *md, int salt_length, const Bytes &digest) {
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key, nullptr);
    size_t length = 0;
    Bytes sig;
    // The settings depend on this order: PSS padding must be in place before the MGF1 digest and
    // the salt length. The first EVP_PKEY_sign has no output buffer and only asks for the size.
    if (ctx != nullptr && EVP_PKEY_sign_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PSS_PADDING) == 1 &&
        EVP_PKEY_CTX_set_signature_md(ctx, md) == 1 && EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, md) == 1 &&
        EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, salt_length) == 1 &&
        EVP_PKEY_sign(ctx, nullptr, &length, digest.data(), digest.size()) == 1) {
        sig.resize(length);
        if (EVP_PKEY_sign(ctx, sig.data(), &length, digest.data(), digest.size()) == 1) {
            // The first call gave an upper limit, while this length is what was really written.
            sig.resize(length);
        } else {
            sig.clear();
        }
    }
    EVP_PKEY_CTX_free(ctx);
    // An empty result would also be refused by a verifier, so a test that expects refusal could
    // pass without any signature. Recording the failure here prevents that.
    EXPECT_FALSE(sig.empty()) << "libcrypto did not sign with salt length " << salt_length;
    return sig;
}

// The public half of a key, as a certificate carries it (parameters of an RSASSA-PSS key kept).
EVP_PKEY *public_half(EVP_PKEY *key) {
    // Encodes the key as a SubjectPublicKeyInfo and parses it back. Unlike a copy of n and e, this
    // carries the algorithm parameters along. The result is a separate key that the caller owns,
    // or null if either step fails.
    unsigned char *der = nullptr;
    const int length = i2d_PUBKEY(key, &der);
    // d2i_PUBKEY moves the pointer it is given, so it works on p, and der keeps the start of the
    // buffer for OPENSSL_free.
    const unsigned char *p = der;
    EVP_PKEY *out = length > 0 ? d2i_PUBKEY(nullptr, &p, length) : nullptr;
    OPENSSL_free(der);
    return out;
}

// An RSA key (rsaEncryption) with the numbers of another RSA or RSA-PSS key: it signs with any
// parameters, as a hostile peer holding the private key can.
EVP_PKEY *unrestricted_copy(EVP_PKEY *key) {
    // Starting from null makes libcrypto allocate the numbers, which are freed below. A key
    // without a private part leaves d null, and the function then returns null.
    BIGNUM *n = nullptr, *e = nullptr, *d = nullptr;
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n);
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e);
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_D, &d);
    const auto bytes = [](const BIGNUM *bn) {
        Bytes out(static_cast<size_t>(BN_num_bytes(bn)));
        BN_bn2bin(bn, out.data());
        return out;
    };
    // rsa_from_numbers creates a key of type "RSA", which is what drops the PSS restrictions. The
    // copy shares nothing with the source key and must be freed by the caller.
    EVP_PKEY *out = n != nullptr && e != nullptr && d != nullptr ? rsa_from_numbers(bytes(n), bytes(e), bytes(d)) : nullptr;
    BN_free(n);
    BN_free(e);
    BN_free(d);
    return out;
}

// RSA-PSS signatures verify only with a salt as long as the digest (RFC 8446 section 4.2.3), for
// an rsaEncryption key (rsa_pss_rsae) and an RSASSA-PSS key (rsa_pss_pss) alike.
TEST_F(PkeyTest, PssSaltLengthMustBeTheDigestLength) {
    Key rsa, pss_private, pss_public;
    load_private_key("rsa", &rsa.key);
    load_private_key("pss", &pss_private.key);
    load_public_key("pss", &pss_public.key);
    const Bytes msg = bytes_of("CertificateVerify content");
    // Signing goes through libcrypto with a raw key, since the library itself offers no choice of
    // salt length. Verification goes through the library. Both pointers are borrowed from the Key
    // objects above. The pss test key must not carry parameters that forbid the salts and hashes
    // used here, or evp_pss_sign reports a failure.
    struct Signer {
        const char *name;
        EVP_PKEY *signing;
        const q8z_pkey *verifying;
        q8z_signature_algorithm alg;
    };
    const Signer signers[] = {{"rsaEncryption key", rsa.key.pkey, &rsa.key, Q8Z_SIGNATURE_RSA_PSS_RSAE},
                              {"RSASSA-PSS key", pss_private.key.pkey, &pss_public.key, Q8Z_SIGNATURE_RSA_PSS_PSS}};
    const struct {
        q8z_hash_algorithm alg;
        const char *md;
        int size;
    } hashes[] = {{Q8Z_HASH_SHA256, "SHA256", 32}, {Q8Z_HASH_SHA384, "SHA384", 48}, {Q8Z_HASH_SHA512, "SHA512", 64}};
    for (const Signer &signer : signers) {
        for (const auto &h : hashes) {
            SCOPED_TRACE(std::string(signer.name) + " " + h.md);
            const Bytes digest = evp_digest(h.md, msg);
            const EVP_MD *md = EVP_get_digestbyname(h.md);
            // The positive case uses the same signing path as the refusals below and differs from
            // them only in the salt length, so the salt is what those refusals show.
            EXPECT_EQ(verify(signer.verifying, signer.alg, h.alg, msg, evp_pss_sign(signer.signing, md, h.size, digest)), 0)
                << q8z_strerror_name(q8z_errno);
            // Covers no salt, a fixed 20 bytes, one byte off on each side, and the longest salt
            // that fits. For SHA-256 the neighbours are 31 and 33, and with the 256-byte rsa key
            // the maximum is 256 - 32 - 2 = 222.
            for (int salt : {0, 20, h.size - 1, h.size + 1, RSA_PSS_SALTLEN_MAX}) {
                SCOPED_TRACE(salt);
                EXPECT_Q8Z_FAIL(verify(signer.verifying, signer.alg, h.alg, msg, evp_pss_sign(signer.signing, md, salt, digest)),
                                Q8Z_ERR_VERIFY_SIGNATURE);
            }
        }
    }
}

// An RSASSA-PSS key whose parameters restrict it (as its certificate says) takes only signatures
// those parameters allow: its hash, its MGF1 hash and at least its salt length.
TEST_F(PkeyTest, RestrictedPssKeyTakesOnlyItsParameters) {
    struct Restriction {
        const char *name;
        const char *md;
        int salt;
    };
    // The third entry asks for SHA-256 with at least 40 bytes of salt, while TLS fixes the salt at
    // 32 for that hash. No signature in this test can satisfy it, so both hashes are refused.
    const Restriction restrictions[] = {{"SHA-256, salt 32", "SHA256", 32}, {"SHA-384, salt 48", "SHA384", 48},
                                        {"SHA-256, salt at least 40", "SHA256", 40}};
    const Bytes msg = bytes_of("CertificateVerify content");
    for (const Restriction &r : restrictions) {
        SCOPED_TRACE(r.name);
        EVP_PKEY_CTX *gen = EVP_PKEY_CTX_new_from_name(nullptr, "RSA-PSS", nullptr);
        ASSERT_NE(gen, nullptr);
        EVP_PKEY *restricted = nullptr;
        ASSERT_EQ(EVP_PKEY_keygen_init(gen), 1);
        ASSERT_EQ(EVP_PKEY_CTX_set_rsa_keygen_bits(gen, 2048), 1);
        // The next three settings become part of the generated key itself. They are written into
        // its public encoding, which is how the verifying side learns of them.
        ASSERT_EQ(EVP_PKEY_CTX_set_rsa_pss_keygen_md_name(gen, r.md, nullptr), 1);
        ASSERT_EQ(EVP_PKEY_CTX_set_rsa_pss_keygen_mgf1_md_name(gen, r.md), 1);
        ASSERT_EQ(EVP_PKEY_CTX_set_rsa_pss_keygen_saltlen(gen, r.salt), 1);
        ASSERT_EQ(EVP_PKEY_keygen(gen, &restricted), 1);
        EVP_PKEY_CTX_free(gen);
        // The restricted key would refuse to sign outside its own parameters, so the signatures
        // that must be rejected need a plain RSA copy of it.
        EVP_PKEY *signer = unrestricted_copy(restricted);
        ASSERT_NE(signer, nullptr);
        Key pub;
        // Goes through public_half and not through the bare numbers, since n and e alone would
        // lose the restrictions under test.
        wrap_evp_key(public_half(restricted), &pub.key);
        // Both the signing copy and the public half are independent by now, so the generated key
        // can go.
        EVP_PKEY_free(restricted);

        const struct {
            q8z_hash_algorithm alg;
            const char *md;
            int size;
        } hashes[] = {{Q8Z_HASH_SHA256, "SHA256", 32}, {Q8Z_HASH_SHA384, "SHA384", 48}};
        for (const auto &h : hashes) {
            SCOPED_TRACE(h.md);
            // The salt is as long as the digest, so the signature meets the general TLS rule. What
            // remains to refuse it is the key's own parameters.
            const Bytes sig = evp_pss_sign(signer, EVP_get_digestbyname(h.md), h.size, evp_digest(h.md, msg));
            // Clears what earlier calls left behind, so the error examined below comes from this
            // verification.
            clear_errno();
            const int rc = verify(&pub.key, Q8Z_SIGNATURE_RSA_PSS_PSS, h.alg, msg, sig);
            // The TLS salt (the digest length) must also meet the key's minimum.
            if (std::strcmp(h.md, r.md) == 0 && h.size >= r.salt) {
                EXPECT_EQ(rc, 0) << q8z_strerror_name(q8z_errno);
            } else {
                EXPECT_EQ(rc, -1);
                // Either code is a correct refusal: the hash may be turned down as unsuitable for
                // the key, or the signature check itself may fail.
                EXPECT_TRUE(q8z_errno == Q8Z_ERR_VERIFY_SIGNATURE || q8z_errno == Q8Z_ERR_INVALID_SIGNATURE_ALGORITHM)
                    << q8z_strerror_name(q8z_errno);
            }
        }
        EVP_PKEY_free(signer);
    }
}

// An ECDSA public key from the NIST affine coordinates.
EVP_PKEY *ec_public(const char *group, const Bytes &qx, const Bytes &qy) {
    // 0x04 marks an uncompressed point: X and Y follow at full and equal width.
    Bytes point{0x04};
    // A coordinate given with fewer bytes is padded with zeros on the left to the width of the
    // other. With 31 bytes for X and 32 for Y, one zero goes in front of X and the point has 1 +
    // 32 + 32 = 65 bytes.
    const size_t field = qx.size() > qy.size() ? qx.size() : qy.size();
    for (const Bytes *c : {&qx, &qy}) {
        point.insert(point.end(), field - c->size(), 0);
        point.insert(point.end(), c->begin(), c->end());
    }
    // These entries point into group and point and copy nothing, so both must live until
    // EVP_PKEY_fromdata has run. A size of 0 for the group name makes libcrypto measure the
    // string.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char *>(group), 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
        OSSL_PARAM_construct_end(),
    };
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    EVP_PKEY *pkey = nullptr;
    EVP_PKEY_fromdata_init(ctx);
    EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(ctx);
    return pkey;
}

// The vector file lists r and s as separate numbers, while the library takes the DER sequence of
// two integers that TLS sends.
Bytes der_signature(const Bytes &r, const Bytes &s) {
    ECDSA_SIG *sig = ECDSA_SIG_new();
    // set0 hands both numbers over to sig, so ECDSA_SIG_free releases them and they must not be
    // freed separately.
    ECDSA_SIG_set0(sig, BN_bin2bn(r.data(), static_cast<int>(r.size()), nullptr),
                   BN_bin2bn(s.data(), static_cast<int>(s.size()), nullptr));
    unsigned char *der = nullptr;
    const int len = i2d_ECDSA_SIG(sig, &der);
    Bytes out(der, der + len);
    OPENSSL_free(der);
    ECDSA_SIG_free(sig);
    return out;
}

TEST_F(PkeyTest, EcdsaVerifyVectorsP256P384) {
    std::ifstream in(std::string(Q8Z_VECTORS_DIR) + "/asymmetric/ECDSA/FIPS_186-3/SigVer.rsp");
    ASSERT_TRUE(in.good());
    // This file writes the hash names with a hyphen, unlike the PSS file, so the two maps are not
    // interchangeable.
    std::map<std::string, q8z_hash_algorithm> algs = {{"SHA-1", Q8Z_HASH_SHA1},     {"SHA-224", Q8Z_HASH_SHA224},
                                                      {"SHA-256", Q8Z_HASH_SHA256}, {"SHA-384", Q8Z_HASH_SHA384},
                                                      {"SHA-512", Q8Z_HASH_SHA512}};
    std::string line, curve, hash, msg, qx, qy, r;
    Bytes s;
    int checked = 0;
    while (std::getline(in, line)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (line.rfind("[P-", 0) == 0 || line.rfind("[K-", 0) == 0 || line.rfind("[B-", 0) == 0) {
            // For "[P-256,SHA-1]" the comma is at index 6 and the line has 13 characters:
            // substr(1, 5) gives "P-256", and substr(7, 5) gives "SHA-1" without the closing
            // bracket.
            const auto comma = line.find(',');
            curve = line.substr(1, comma - 1);
            hash = line.substr(comma + 1, line.size() - comma - 2);
            continue;
        }
        const auto eq = line.find(" = ");
        if (eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq), value = line.substr(eq + 3);
        if (key == "Msg") msg = value;
        else if (key == "Qx") qx = value;
        else if (key == "Qy") qy = value;
        else if (key == "R") r = value;
        else if (key == "S") s = from_hex(value);
        else if (key == "Result" && (curve == "P-256" || curve == "P-384")) {
            Key pub;
            wrap_evp_key(ec_public(curve == "P-256" ? "P-256" : "P-384", from_hex(qx), from_hex(qy)), &pub.key);
            const int rc = verify(&pub.key, Q8Z_SIGNATURE_ECDSA, algs.at(hash), from_hex(msg), der_signature(from_hex(r), s));
            // Compares the two verdicts, so a bad signature that is accepted fails the test just
            // like a good one that is refused.
            EXPECT_EQ(rc == 0, value[0] == 'P') << curve << " " << hash << " " << msg;
            ++checked;
        }
    }
    // Two curves, five hashes and 15 records for each pair make 150. An exact number catches
    // sections lost in parsing.
    EXPECT_EQ(checked, 2 * 5 * 15);
}

TEST_F(PkeyTest, EcdsaShortSignaturesAndHashStateAfterSigning) {
    Key priv, pub;
    load_private_key("ec", &priv.key);
    load_public_key("ec", &pub.key);
    const uint32_t longest = size_of(&priv.key);
    // The DER limit for P-256: each integer takes 2 header bytes and up to 33 value bytes, the
    // extra one being a zero in front of a set top bit. Two of them make 70, and the sequence
    // header adds 2.
    EXPECT_EQ(longest, 72u);
    const Bytes msg = bytes_of("hello");
    bool saw_short = false;
    // A signature reaches 72 bytes only when r and s both have their top bit set, about one time
    // in four. A shorter one therefore turns up within a few rounds, and 200 rounds without one is
    // practically impossible.
    for (int i = 0; i < 200 && !saw_short; ++i) {
        Digest d(Q8Z_HASH_SHA256, msg);
        Bytes sig(longest);
        q8z_blob blob = blob_of(sig);
        // Calls the library directly and not through sign(), which would destroy the hash state
        // that is inspected next.
        ASSERT_EQ(q8z_pkey_sign(&priv.key, Q8Z_SIGNATURE_ECDSA, &d.state, &blob), 0);
        // The state was reset: it takes new input and digests only that.
        EXPECT_EQ(q8z_hash_is_ready_for_input(&d.state), 1);
        ASSERT_EQ(q8z_hash_update(&d.state, msg.data(), static_cast<uint32_t>(msg.size())), 0);
        uint8_t again[32];
        ASSERT_EQ(q8z_hash_digest(&d.state, again, sizeof(again)), 0);
        // Equality with a digest of the message alone shows that nothing from the signed input was
        // left in the state.
        EXPECT_EQ(to_hex(again, 32), to_hex(evp_digest("sha256", msg)));
        if (blob.size < longest) {
            saw_short = true;
            sig.resize(blob.size);
            EXPECT_EQ(verify(&pub.key, Q8Z_SIGNATURE_ECDSA, Q8Z_HASH_SHA256, msg, sig), 0);
        }
    }
    EXPECT_TRUE(saw_short);

    // Verification resets too; RSA signing leaves the state finished.
    Digest v(Q8Z_HASH_SHA256, msg);
    Bytes sig = sign(&priv.key, Q8Z_SIGNATURE_ECDSA, Q8Z_HASH_SHA256, msg);
    q8z_blob blob = blob_of(sig);
    ASSERT_EQ(q8z_pkey_verify(&pub.key, Q8Z_SIGNATURE_ECDSA, &v.state, &blob), 0);
    EXPECT_EQ(q8z_hash_is_ready_for_input(&v.state), 1);

    Key rsa;
    load_private_key("rsa", &rsa.key);
    for (q8z_signature_algorithm alg : {Q8Z_SIGNATURE_RSA, Q8Z_SIGNATURE_RSA_PSS_RSAE}) {
        Digest d(Q8Z_HASH_SHA256, msg);
        Bytes rsig(256);
        q8z_blob rblob = blob_of(rsig);
        ASSERT_EQ(q8z_pkey_sign(&rsa.key, alg, &d.state, &rblob), 0);
        // In contrast to ECDSA above, a caller that wants to reuse the state after an RSA
        // signature has to reset it first.
        EXPECT_EQ(q8z_hash_is_ready_for_input(&d.state), 0);
    }
}

TEST_F(PkeyTest, ShortSignatureBlobIsRefusedBeforeAnythingIsWritten) {
    Key rsa, pss, ec;
    load_private_key("rsa", &rsa.key);
    load_private_key("pss", &pss.key);
    load_private_key("ec", &ec.key);
    struct Case {
        q8z_pkey *key;
        q8z_signature_algorithm alg;
    } cases[] = {{&rsa.key, Q8Z_SIGNATURE_RSA},
                 {&rsa.key, Q8Z_SIGNATURE_RSA_PSS_RSAE},
                 {&pss.key, Q8Z_SIGNATURE_RSA_PSS_PSS},
                 {&ec.key, Q8Z_SIGNATURE_ECDSA}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.alg);
        const uint32_t size = size_of(c.key);
        // A blob one byte short, followed by guard bytes that must stay untouched.
        Bytes buffer(size + 16, 0xA5);
        q8z_blob blob{};
        // The limit is the key's largest signature size, so ECDSA is refused at 71 bytes as well,
        // although many of its signatures would fit.
        ASSERT_EQ(q8z_blob_init(&blob, buffer.data(), size - 1), 0);
        Digest d(Q8Z_HASH_SHA256, bytes_of("m"));
        EXPECT_Q8Z_FAIL(q8z_pkey_sign(c.key, c.alg, &d.state, &blob), Q8Z_ERR_SIZE_MISMATCH);
        // Compares the whole buffer, so it covers the part inside the blob as well as the guard
        // bytes behind it.
        EXPECT_EQ(Bytes(buffer.begin(), buffer.end()), Bytes(size + 16, 0xA5));
        // The hash state was not consumed.
        EXPECT_EQ(q8z_hash_is_ready_for_input(&d.state), 1);
    }
}

TEST_F(PkeyTest, SignatureAlgorithmRefusals) {
    Key rsa, pss, ec;
    load_private_key("rsa", &rsa.key);
    load_private_key("pss", &pss.key);
    load_private_key("ec", &ec.key);
    // Larger than the rsa key (256) or the ec key (72) needs, so a refusal for these cannot come
    // from the size of the blob.
    Bytes sig(512);
    struct Case {
        q8z_pkey *key;
        q8z_signature_algorithm alg;
        q8z_hash_algorithm hash;
        int error;
    } cases[] = {
        {&rsa.key, Q8Z_SIGNATURE_ECDSA, Q8Z_HASH_SHA256, Q8Z_ERR_INVALID_SIGNATURE_ALGORITHM},
        {&rsa.key, Q8Z_SIGNATURE_RSA_PSS_PSS, Q8Z_HASH_SHA256, Q8Z_ERR_INVALID_SIGNATURE_ALGORITHM},
        {&rsa.key, Q8Z_SIGNATURE_ANONYMOUS, Q8Z_HASH_SHA256, Q8Z_ERR_INVALID_SIGNATURE_ALGORITHM},
        {&pss.key, Q8Z_SIGNATURE_RSA_PSS_RSAE, Q8Z_HASH_SHA256, Q8Z_ERR_INVALID_SIGNATURE_ALGORITHM},
        {&pss.key, Q8Z_SIGNATURE_RSA, Q8Z_HASH_SHA256, Q8Z_ERR_INVALID_SIGNATURE_ALGORITHM},
        {&ec.key, Q8Z_SIGNATURE_RSA, Q8Z_HASH_SHA256, Q8Z_ERR_INVALID_SIGNATURE_ALGORITHM},
        {&rsa.key, Q8Z_SIGNATURE_RSA, Q8Z_HASH_MD5, Q8Z_ERR_HASH_INVALID_ALGORITHM},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.alg) + " " + std::to_string(c.hash));
        Digest d(c.hash, bytes_of("m"));
        q8z_blob blob = blob_of(sig);
        EXPECT_Q8Z_FAIL(q8z_pkey_sign(c.key, c.alg, &d.state, &blob), c.error);
        // Checked only for the ECDSA key asked for an RSA signature. The other rows make no claim
        // about the state of the hash.
        if (c.alg == Q8Z_SIGNATURE_RSA && c.key == &ec.key) {
            // Refused before the hash state is touched.
            EXPECT_EQ(q8z_hash_is_ready_for_input(&d.state), 1);
        }
    }
    // The RSA-PSS kind signs only with a private key and verifies only with a public one.
    Key pss_public;
    load_public_key("pss", &pss_public.key);
    Digest d1(Q8Z_HASH_SHA256, bytes_of("m"));
    q8z_blob blob = blob_of(sig);
    EXPECT_Q8Z_FAIL(q8z_pkey_sign(&pss_public.key, Q8Z_SIGNATURE_RSA_PSS_PSS, &d1.state, &blob), Q8Z_ERR_KEY_MISMATCH);
    // The signature is correct, so the refusal that follows is about verifying with a private key
    // and not about the bytes.
    const Bytes good = sign(&pss.key, Q8Z_SIGNATURE_RSA_PSS_PSS, Q8Z_HASH_SHA256, bytes_of("m"));
    EXPECT_Q8Z_FAIL(verify(&pss.key, Q8Z_SIGNATURE_RSA_PSS_PSS, Q8Z_HASH_SHA256, bytes_of("m"), good),
                    Q8Z_ERR_KEY_MISMATCH);
}

TEST_F(PkeyTest, Pkcs1DecryptionVectorsAndBrokenPadding) {
    const auto examples = rsa_examples("asymmetric/RSA/pkcs1v15crypt-vectors.txt", "Message", "Encryption");
    ASSERT_EQ(examples.size(), 300u);
    // Takes every seventh example, from 0 to 294, which is 43 of the 300. Each one builds a
    // private key and decrypts three times.
    for (size_t i = 0; i < examples.size(); i += 7) {
        const RsaExample &x = examples[i];
        SCOPED_TRACE(i);
        Key priv;
        wrap_evp_key(rsa_from_numbers(x.n, x.e, x.d), &priv.key);
        Bytes ct = x.result, out(x.message.size());
        // The size of the output blob tells q8z_pkey_decrypt which plaintext length is expected.
        // With the true length the message comes back.
        q8z_blob in_blob = blob_of(ct), out_blob = blob_of(out);
        ASSERT_EQ(q8z_pkey_decrypt(&priv.key, &in_blob, &out_blob), 0);
        EXPECT_EQ(to_hex(out), to_hex(x.message));
        // Asked for another size: success, with random bytes of the size asked for: neither the
        // message nor the same bytes twice (asserted only where they are long enough that a match
        // cannot be chance).
        Bytes other(x.message.size() + 1), again(other.size());
        q8z_blob other_blob = blob_of(other), again_blob = blob_of(again);
        ASSERT_EQ(q8z_pkey_decrypt(&priv.key, &in_blob, &other_blob), 0);
        ASSERT_EQ(q8z_pkey_decrypt(&priv.key, &in_blob, &again_blob), 0);
        EXPECT_EQ(other_blob.size, x.message.size() + 1);
        EXPECT_EQ(again_blob.size, x.message.size() + 1);
        if (x.message.size() >= 8) {
            // The buffer is one byte longer than the message, so comparing all of it could never
            // find a match. Cutting the last byte tests whether the message was left at the front.
            EXPECT_NE(to_hex(Bytes(other.begin(), other.end() - 1)), to_hex(x.message));
            EXPECT_NE(to_hex(other), to_hex(again));
        }
    }
    // A broken padding succeeds too, with fresh random bytes each time.
    Key priv;
    load_private_key("rsa", &priv.key);
    Bytes ct(256, 0x01), a(48), b(48);
    q8z_blob in_blob = blob_of(ct), a_blob = blob_of(a), b_blob = blob_of(b);
    ASSERT_EQ(q8z_pkey_decrypt(&priv.key, &in_blob, &a_blob), 0);
    ASSERT_EQ(q8z_pkey_decrypt(&priv.key, &in_blob, &b_blob), 0);
    // The return code does not tell a broken padding from a good one. Two different outputs for
    // the same ciphertext are the visible sign of the random filling.
    EXPECT_NE(a, b);
    // Round trip through the key's own encryption.
    Bytes secret(48, 0x33), sealed(256), opened(48);
    q8z_blob s_blob = blob_of(secret), sealed_blob = blob_of(sealed), opened_blob = blob_of(opened);
    // Works with one key object because an RSA private key contains the public numbers too.
    ASSERT_EQ(q8z_pkey_encrypt(&priv.key, &s_blob, &sealed_blob), 0);
    ASSERT_EQ(q8z_pkey_decrypt(&priv.key, &sealed_blob, &opened_blob), 0);
    EXPECT_EQ(opened, secret);
}

TEST_F(PkeyTest, KeyLoadingEdgeCases) {
    // DER private key: exact length loads, one trailing byte does not.
    Bytes der = read_file(pki_file("rsa.key.der"));
    {
        Key k;
        q8z_blob blob = blob_of(der);
        EXPECT_EQ(q8z_asn1der_to_private_key(&k.key, &blob), 0);
        der.push_back(0);
        // The blob has to be made again: push_back may have moved the bytes, and the old blob
        // still has the old length.
        blob = blob_of(der);
        Key k2;
        EXPECT_Q8Z_FAIL(q8z_asn1der_to_private_key(&k2.key, &blob), Q8Z_ERR_DECODE_PRIVATE_KEY);
    }
    // Certificates: up to 3 trailing bytes tolerated.
    for (size_t extra : {0, 3, 4}) {
        // Read afresh in each round, so the extra bytes do not add up from one round to the next.
        Bytes cert = read_file(pki_file("ec.der"));
        cert.insert(cert.end(), extra, 0xEE);
        q8z_blob blob = blob_of(cert);
        Key k;
        q8z_pkey_type type = Q8Z_PKEY_TYPE_UNKNOWN;
        if (extra <= 3) {
            EXPECT_EQ(q8z_asn1der_to_public_key_and_type(&k.key, &type, &blob), 0);
            EXPECT_EQ(type, Q8Z_PKEY_TYPE_ECDSA);
        } else {
            EXPECT_Q8Z_FAIL(q8z_asn1der_to_public_key_and_type(&k.key, &type, &blob), Q8Z_ERR_DECODE_CERTIFICATE);
        }
    }
    // DSA is refused in both forms; garbage too.
    {
        Bytes dsa_key = read_file(pki_file("dsa.key.der")), dsa_cert = read_file(pki_file("dsa.der"));
        Bytes junk(40, 0x30);
        q8z_blob kb = blob_of(dsa_key), cb = blob_of(dsa_cert), jb = blob_of(junk);
        Key a, b, c, d;
        q8z_pkey_type type = Q8Z_PKEY_TYPE_UNKNOWN;
        EXPECT_Q8Z_FAIL(q8z_asn1der_to_private_key(&a.key, &kb), Q8Z_ERR_DECODE_PRIVATE_KEY);
        EXPECT_Q8Z_FAIL(q8z_asn1der_to_public_key_and_type(&b.key, &type, &cb), Q8Z_ERR_DECODE_CERTIFICATE);
        // A refused certificate leaves the caller's type untouched, so a type must not be read as
        // proof that a key was loaded.
        EXPECT_EQ(type, Q8Z_PKEY_TYPE_UNKNOWN);
        EXPECT_Q8Z_FAIL(q8z_asn1der_to_private_key(&c.key, &jb), Q8Z_ERR_DECODE_PRIVATE_KEY);
        EXPECT_Q8Z_FAIL(q8z_asn1der_to_public_key_and_type(&d.key, &type, &jb), Q8Z_ERR_DECODE_CERTIFICATE);
    }
    // Kinds of every certificate.
    const std::pair<const char *, q8z_pkey_type> kinds[] = {
        {"rsa", Q8Z_PKEY_TYPE_RSA}, {"pss", Q8Z_PKEY_TYPE_RSA_PSS}, {"ec384", Q8Z_PKEY_TYPE_ECDSA}};
    for (const auto &[name, kind] : kinds) {
        Key k;
        EXPECT_EQ(load_public_key(name, &k.key), kind) << name;
    }
    // Set-up, slots and freeing.
    Key k;
    EXPECT_Q8Z_FAIL(q8z_pkey_setup_for_type(&k.key, Q8Z_PKEY_TYPE_SENTINEL), Q8Z_ERR_CERT_TYPE_UNSUPPORTED);
    EXPECT_Q8Z_FAIL(q8z_pkey_setup_for_type(&k.key, Q8Z_PKEY_TYPE_UNKNOWN), Q8Z_ERR_CERT_TYPE_UNSUPPORTED);
    Key ec, pss;
    load_private_key("ec", &ec.key);
    load_private_key("pss", &pss.key);
    Bytes in(16), out(256);
    q8z_blob ib = blob_of(in), ob = blob_of(out);
    // The EC and RSA-PSS kinds have no encryption or decryption, which shows as a null error. Both
    // blobs are valid, so the error is not about them.
    EXPECT_Q8Z_FAIL(q8z_pkey_encrypt(&ec.key, &ib, &ob), Q8Z_ERR_NULL);
    EXPECT_Q8Z_FAIL(q8z_pkey_encrypt(&pss.key, &ib, &ob), Q8Z_ERR_NULL);
    EXPECT_Q8Z_FAIL(q8z_pkey_decrypt(&ec.key, &ib, &ob), Q8Z_ERR_NULL);
    EXPECT_EQ(q8z_pkey_check_key_exists(&ec.key), 0);
    EXPECT_EQ(q8z_pkey_free(&ec.key), 0);
    // The first free must leave the structure empty for this one to succeed. The destructor of ec
    // then frees it a third time.
    EXPECT_EQ(q8z_pkey_free(&ec.key), 0);
    EXPECT_Q8Z_FAIL(q8z_pkey_check_key_exists(&ec.key), Q8Z_ERR_NULL);
    q8z_pkey zeroed{};
    ASSERT_EQ(q8z_pkey_zero_init(&zeroed), 0);
    // A key that was only zeroed, with no type set up, must be accepted as well, so clean-up code
    // need not know how far a set-up got.
    EXPECT_EQ(q8z_pkey_free(&zeroed), 0);
}

TEST_F(PkeyTest, KeyPairMatching) {
    // The error depends on how the pair differs. Different kinds, and RSA or RSA-PSS keys with
    // other numbers, give Q8Z_ERR_KEY_MISMATCH. Two ECDSA keys that do not belong together give
    // Q8Z_ERR_VERIFY_SIGNATURE, even when their curves differ as with ec and ec384.
    struct Case {
        const char *certificate;
        const char *private_key;
        int error;  // 0: the pair matches
    } cases[] = {
        {"rsa", "rsa", 0},
        {"rsa", "rsa_other", Q8Z_ERR_KEY_MISMATCH},
        {"rsa_other", "rsa", Q8Z_ERR_KEY_MISMATCH},
        {"rsa", "ec", Q8Z_ERR_KEY_MISMATCH},
        {"rsa", "pss", Q8Z_ERR_KEY_MISMATCH},
        {"pss", "rsa", Q8Z_ERR_KEY_MISMATCH},
        {"ec", "ec", 0},
        {"ec", "ec_other", Q8Z_ERR_VERIFY_SIGNATURE},
        {"ec", "ec384", Q8Z_ERR_VERIFY_SIGNATURE},
        {"ec384", "ec384", 0},
        {"pss", "pss", 0},
        {"pss3072", "pss3072", 0},
        {"pss", "pss_other", Q8Z_ERR_KEY_MISMATCH},
        {"pss3072", "pss", Q8Z_ERR_KEY_MISMATCH},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.certificate) + " / " + c.private_key);
        Key pub, priv;
        load_public_key(c.certificate, &pub.key);
        load_private_key(c.private_key, &priv.key);
        if (c.error == 0) {
            EXPECT_EQ(q8z_pkey_match(&pub.key, &priv.key), 0) << q8z_strerror_name(q8z_errno);
        } else {
            EXPECT_Q8Z_FAIL(q8z_pkey_match(&pub.key, &priv.key), c.error);
        }
    }
}

TEST_F(PkeyTest, EcdsaKeyOnCurve) {
    Key p256, p384;
    load_private_key("ec", &p256.key);
    load_private_key("ec384", &p384.key);
    EXPECT_EQ(q8z_ecdsa_pkey_matches_curve(&p256.key, &q8z_ecc_curve_secp256r1), 0);
    EXPECT_EQ(q8z_ecdsa_pkey_matches_curve(&p384.key, &q8z_ecc_curve_secp384r1), 0);
    // A sound ECDSA key on the wrong curve gives a different error from a missing curve, so
    // callers can tell the two apart.
    EXPECT_Q8Z_FAIL(q8z_ecdsa_pkey_matches_curve(&p384.key, &q8z_ecc_curve_secp256r1), Q8Z_ERR_SAFETY);
    EXPECT_Q8Z_FAIL(q8z_ecdsa_pkey_matches_curve(&p384.key, nullptr), Q8Z_ERR_NULL);
}

}  // namespace
