// TLS 1.2 and earlier key derivation: the PRF against libcrypto's TLS1-PRF, both P_hash
// implementations, the SSLv3 PRF and Finished against their formulas in Python, the key-block
// layout and Finished values.
#include <openssl/core_names.h>
#include <openssl/kdf.h>

#include <cstring>

#include "q8z/hash.h"
#include "tests/q8z_tls_test_util.h"
#include "tls/q8z_cipher_suites.h"
#include "tls/q8z_connection.h"
#include "tls/q8z_handshake.h"
#include "tls/q8z_prf.h"

namespace {

using q8z_test::Bytes;
using q8z_test::blob_of;
using q8z_test::from_hex;
using q8z_test::to_hex;

// Builds repeatable filler: byte i is seed * 7 + i * 13, cut to 8 bits, so seed 1 gives 7, 20, 33.
// Different seeds keep the secret and the seed parts apart, so swapping two of them changes the
// result.
Bytes pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed * 7 + i * 13);
    return b;
}

// libcrypto's TLS1-PRF: digest "SHA256", "SHA384" or "MD5-SHA1".
Bytes evp_tls1_prf(const char *digest, const Bytes &secret, const std::string &label, const Bytes &seed,
                   size_t out_len) {
    EVP_KDF *kdf = EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr);
    EVP_KDF_CTX *ctx = EVP_KDF_CTX_new(kdf);
    // The KDF has no separate label parameter, so the label goes in front of the seed, as the TLS
    // PRF defines it.
    Bytes full_seed(label.begin(), label.end());
    full_seed.insert(full_seed.end(), seed.begin(), seed.end());
    // The parameters hold pointers to the secret and the joined seed, not copies, so both buffers
    // must live until the derive call returns. A length of 0 for the digest name means it is
    // measured as a C string.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char *>(digest), 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, const_cast<uint8_t *>(secret.data()), secret.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, full_seed.data(), full_seed.size()),
        OSSL_PARAM_construct_end(),
    };
    Bytes out(out_len);
    EXPECT_EQ(EVP_KDF_derive(ctx, out.data(), out.size(), params), 1);
    EVP_KDF_CTX_free(ctx);
    EVP_KDF_free(kdf);
    return out;
}

// Returns the library's row for the two IANA bytes. The pointer is not const and is not a copy
// made here, so a test that changes the row copies it first, as the key-block test does.
q8z_cipher_suite *suite(uint8_t a, uint8_t b) {
    const uint8_t iana[2] = {a, b};
    q8z_cipher_suite *s = nullptr;
    EXPECT_EQ(q8z_cipher_suite_from_iana(iana, &s), 0);
    return s;
}

class PrfTest : public Q8zTest {};

TEST_F(PrfTest, MatchesLibcryptoTls1PrfForEveryVersionAndOddSecrets) {
    struct Case {
        uint8_t version;
        uint8_t suite[2];
        const char *digest;
    };
    // TLS 1.2 takes the PRF hash from the cipher suite, so 0xc02f and 0xc030 differ. Earlier
    // versions use MD5 and SHA-1 together whatever the suite.
    const Case cases[] = {
        {Q8Z_TLS12, {0xc0, 0x2f}, "SHA256"},
        {Q8Z_TLS12, {0xc0, 0x30}, "SHA384"},
        {Q8Z_TLS11, {0xc0, 0x13}, "MD5-SHA1"},
        {Q8Z_TLS10, {0xc0, 0x13}, "MD5-SHA1"},
    };
    for (const Case &c : cases) {
        // Before TLS 1.2 the secret is split into two halves that share the middle byte when the
        // length is odd: 47 gives two halves of 24. With length 1 both halves are the same byte.
        // Length 129 gives halves of 65, over the 64-byte block of MD5 and SHA-1, so HMAC must
        // hash the key first; it also exceeds SHA-384's 128-byte block.
        for (const size_t secret_len : {size_t{1}, size_t{13}, size_t{47}, size_t{48}, size_t{129}}) {
            // 12 is shorter than one digest and 104 ends inside a block for each hash used here,
            // so the last block must be cut. 160 is a whole number of MD5, SHA-1 and SHA-256
            // blocks but not of SHA-384 blocks.
            for (const size_t out_len : {size_t{12}, size_t{48}, size_t{104}, size_t{160}}) {
                SCOPED_TRACE(std::string(c.digest) + " secret " + std::to_string(secret_len) + " out " +
                             std::to_string(out_len));
                q8z_test::Conn conn(Q8Z_CLIENT);
                conn.c->actual_protocol_version = c.version;
                conn.c->secure.cipher_suite = suite(c.suite[0], c.suite[1]);
                Bytes secret = pattern(secret_len, 1);
                Bytes seed_a = pattern(32, 2);
                Bytes seed_b = pattern(32, 3);
                Bytes seed_c = pattern(5, 4);
                Bytes out(out_len);
                q8z_blob secret_blob = blob_of(secret);
                q8z_blob a = blob_of(seed_a);
                q8z_blob b = blob_of(seed_b);
                q8z_blob cc = blob_of(seed_c);
                q8z_blob out_blob = blob_of(out);
                Bytes label_bytes = q8z_test::bytes_of("key expansion");
                q8z_blob label = blob_of(label_bytes);
                ASSERT_Q8Z_OK(q8z_prf(conn.c, &secret_blob, &label, &a, &b, &cc, &out_blob));
                // The three seed parts must act as one string of 32 + 32 + 5 bytes in the order a,
                // b, c.
                Bytes seed = seed_a;
                seed.insert(seed.end(), seed_b.begin(), seed_b.end());
                seed.insert(seed.end(), seed_c.begin(), seed_c.end());
                EXPECT_EQ(to_hex(out), to_hex(evp_tls1_prf(c.digest, secret, "key expansion", seed, out_len)));
            }
        }
    }
}

TEST_F(PrfTest, BothPHashImplementationsAgree) {
    for (const q8z_hmac_algorithm alg : {Q8Z_HMAC_MD5, Q8Z_HMAC_SHA1, Q8Z_HMAC_SHA256, Q8Z_HMAC_SHA384, Q8Z_HMAC_SHA512}) {
        SCOPED_TRACE(alg);
        Bytes results[2];
        const q8z_p_hash_hmac *impls[2] = {&q8z_hmac_p_hash, &q8z_evp_hmac_p_hash};
        for (int i = 0; i < 2; ++i) {
            // The same implementation must allocate and free the workspace, and p_hash_impl must
            // be set before q8z_p_hash runs, since the workspace is what carries the choice.
            q8z_prf_working_space ws{};
            ASSERT_Q8Z_OK(impls[i]->alloc(&ws));
            ws.p_hash_impl = impls[i];
            Bytes secret = pattern(33, 5);
            Bytes seed = pattern(64, 6);
            Bytes label_bytes = q8z_test::bytes_of("a label");
            // 150 is not a multiple of 16, 20, 32, 48 or 64, so each algorithm has to cut its last
            // block.
            results[i].assign(150, 0);
            q8z_blob s = blob_of(secret);
            q8z_blob l = blob_of(label_bytes);
            q8z_blob a = blob_of(seed);
            q8z_blob o = blob_of(results[i]);
            ASSERT_Q8Z_OK(q8z_p_hash(&ws, alg, &s, &l, &a, nullptr, nullptr, &o));
            ASSERT_Q8Z_OK(impls[i]->free(&ws));
        }
        EXPECT_EQ(to_hex(results[0]), to_hex(results[1]));
    }
}

TEST_F(PrfTest, FipsModeUsesLibcryptoHmacAndStillKeysMd5) {
    // The mode is switched before the connection is created, because the test expects a new
    // connection to hold the libcrypto implementation already.
    ASSERT_Q8Z_OK(q8z_fips_mode_set_for_testing(true));
    Bytes fips_out(48);
    {
        // The inner scope destroys the connection while FIPS mode is still on, so it is torn down
        // in the mode it was set up in.
        q8z_test::Conn conn(Q8Z_CLIENT);
        ASSERT_NE(conn.c, nullptr);
        EXPECT_EQ(conn.c->prf_space.p_hash_impl, &q8z_evp_hmac_p_hash);
        conn.c->actual_protocol_version = Q8Z_TLS10;
        Bytes secret = pattern(48, 9);
        Bytes seed = pattern(64, 10);
        Bytes label_bytes = q8z_test::bytes_of("master secret");
        q8z_blob s = blob_of(secret);
        q8z_blob l = blob_of(label_bytes);
        q8z_blob a = blob_of(seed);
        q8z_blob o = blob_of(fips_out);
        EXPECT_Q8Z_OK(q8z_prf(conn.c, &s, &l, &a, nullptr, nullptr, &o));
        EXPECT_EQ(to_hex(fips_out), to_hex(evp_tls1_prf("MD5-SHA1", secret, "master secret", seed, 48)));
    }
    ASSERT_Q8Z_OK(q8z_fips_mode_set_for_testing(false));
}

TEST_F(PrfTest, SeedRules) {
    q8z_test::Conn conn(Q8Z_CLIENT);
    conn.c->actual_protocol_version = Q8Z_TLS10;
    Bytes secret = pattern(48, 1);
    Bytes seed = pattern(8, 2);
    Bytes out(12);
    Bytes label_bytes = q8z_test::bytes_of("x");
    q8z_blob s = blob_of(secret);
    q8z_blob l = blob_of(label_bytes);
    q8z_blob a = blob_of(seed);
    q8z_blob o = blob_of(out);
    // The first seed part is required.
    EXPECT_Q8Z_FAIL(q8z_prf(conn.c, &s, &l, nullptr, nullptr, nullptr, &o), Q8Z_ERR_PRF_INVALID_SEED);
    // A third part without the second is a gap in the list and is refused, not skipped.
    EXPECT_Q8Z_FAIL(q8z_prf(conn.c, &s, &l, &a, nullptr, &a, &o), Q8Z_ERR_PRF_INVALID_SEED);
}

TEST_F(PrfTest, Sslv3MasterSecretAndFinishedMatchTheirFormulas) {
    q8z_test::Conn conn(Q8Z_CLIENT);
    conn.c->actual_protocol_version = Q8Z_SSLv3;
    Bytes premaster = pattern(48, 3);
    // These values match the ranges in the Python script: the client random is 0 to 31 and the
    // server random 100 to 131.
    for (size_t i = 0; i < 32; ++i) {
        conn.c->client_random[i] = static_cast<uint8_t>(i);
        conn.c->server_random[i] = static_cast<uint8_t>(100 + i);
    }
    q8z_blob pre = blob_of(premaster);
    // The master secret has to exist before the Finished calls, since both hash it.
    ASSERT_Q8Z_OK(q8z_tls_prf_master_secret(conn.c, &pre));
    Bytes transcript = q8z_test::bytes_of("client hello, server hello and the rest");
    q8z_blob t = blob_of(transcript);
    ASSERT_Q8Z_OK(q8z_conn_update_handshake_hashes(conn.c, &t));
    // Both Finished values are expected over the same transcript, so computing the client's must
    // leave the running handshake hashes unchanged for the server's.
    ASSERT_Q8Z_OK(q8z_prf_client_finished(conn.c));
    ASSERT_Q8Z_OK(q8z_prf_server_finished(conn.c));
    // The script's first loop builds the SSLv3 prefixes A, BB and CCC: for i = 2, byte 66 twice.
    // Three MD5 digests give the 48-byte master secret. Finished pads with 48 bytes for MD5 and 40
    // for SHA-1, and joins the digests to 16 + 20 = 36 bytes.
    const std::string expected = q8z_test::run_python(
        "import hashlib\n"
        "pre = bytes.fromhex('" + to_hex(premaster) + "')\n"
        "cr = bytes(range(32)); sr = bytes(range(100, 132))\n"
        "ms = b''\n"
        "for i in range(1, 4):\n"
        "    inner = hashlib.sha1(bytes([64 + i]) * i + pre + cr + sr).digest()\n"
        "    ms += hashlib.md5(pre + inner).digest()\n"
        "t = b'client hello, server hello and the rest'\n"
        "def fin(sender):\n"
        "    md5 = hashlib.md5(ms + b'\\x5c' * 48 + hashlib.md5(t + sender + ms + b'\\x36' * 48).digest()).digest()\n"
        "    sha = hashlib.sha1(ms + b'\\x5c' * 40 + hashlib.sha1(t + sender + ms + b'\\x36' * 40).digest()).digest()\n"
        "    return (md5 + sha).hex()\n"
        "print(ms.hex(), fin(b'CLNT'), fin(b'SRVR'))\n");
    EXPECT_EQ(expected, to_hex(conn.c->secrets.tls12.master_secret, 48) + " " +
                            to_hex(conn.c->handshake.client_finished, 36) + " " +
                            to_hex(conn.c->handshake.server_finished, 36));
}

TEST_F(PrfTest, KeyBlockLayoutAndInstalledKeys) {
    struct Case {
        uint8_t version;
        uint8_t suite[2];
        const q8z_record_algorithm *record_alg;
        uint32_t used;
    };
    const Case cases[] = {
        {Q8Z_TLS12, {0x00, 0x2f}, &q8z_record_alg_aes128_sha, 72},   // 2 x 20 + 2 x 16
        {Q8Z_TLS10, {0x00, 0x2f}, &q8z_record_alg_aes128_sha, 104},  // and two 16-byte IVs
        {Q8Z_TLS12, {0x00, 0x9c}, nullptr, 40},                      // 2 x 16 + 2 x 4
        {Q8Z_TLS12, {0xcc, 0xa8}, nullptr, 88},                      // 2 x 32 + 2 x 12
    };
    for (const Case &c : cases) {
        // The row is copied because the next lines change it; the library's table stays as it was
        // for other tests. It is declared before the connection, so it outlives the connection
        // that points to it.
        q8z_cipher_suite row = *suite(c.suite[0], c.suite[1]);
        row.available = 1;
        // A null record_alg in the case keeps the algorithm the row already has.
        if (c.record_alg != nullptr) row.record_alg = c.record_alg;
        q8z_test::Conn conn(Q8Z_CLIENT);
        conn.c->actual_protocol_version = c.version;
        conn.c->secure.cipher_suite = &row;
        for (size_t i = 0; i < 48; ++i) conn.c->secrets.tls12.master_secret[i] = static_cast<uint8_t>(i * 3);
        uint32_t used = 0;
        ASSERT_Q8Z_OK(q8z_prf_key_expansion_size(conn.c, &used));
        EXPECT_EQ(used, c.used);
        ASSERT_Q8Z_OK(q8z_prf_key_expansion(conn.c));
        // The IVs are the last bytes of the used key block.
        Bytes ms(conn.c->secrets.tls12.master_secret, conn.c->secrets.tls12.master_secret + 48);
        // Key expansion puts the server random first, the reverse of the master secret's order.
        Bytes seed(conn.c->server_random, conn.c->server_random + 32);
        seed.insert(seed.end(), conn.c->client_random, conn.c->client_random + 32);
        // A longer PRF output starts with the shorter one, so 160 bytes cover the used part of
        // each case, at most 104.
        const Bytes block =
            evp_tls1_prf(c.version == Q8Z_TLS12 ? "SHA256" : "MD5-SHA1", ms, "key expansion", seed, 160);
        const q8z_cipher *cipher = row.record_alg->cipher;
        // AEAD suites take their fixed IV part from the key block. CBC takes a whole block there
        // only in TLS 1.0; TLS 1.2 sends an explicit IV with each record, so the case has none to
        // compare.
        const uint32_t iv = cipher->type == Q8Z_AEAD ? cipher->io.aead.fixed_iv_size
                                                     : (c.version == Q8Z_TLS10 ? cipher->io.cbc.block_size : 0);
        if (iv > 0) {
            // The client's IV comes before the server's. For TLS 1.0 with 104 bytes used and
            // 16-byte IVs, the client's is at 72 to 87 and the server's at 88 to 103.
            EXPECT_EQ(to_hex(conn.c->secure.client_implicit_iv, iv), to_hex(block.data() + used - 2 * iv, iv));
            EXPECT_EQ(to_hex(conn.c->secure.server_implicit_iv, iv), to_hex(block.data() + used - iv, iv));
        }
    }
}

}  // namespace
