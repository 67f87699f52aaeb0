// q8z keys and key exchange, each next to the same work done through libcrypto's EVP interface
// directly: RSA-2048 PKCS#1 v1.5 and PSS signing and verification over a SHA-256 digest, ECDSA
// P-256 signing and verification, ECDHE on P-256 and X25519 (an ephemeral key plus the shared
// secret with a fixed peer), and taking a peer's public point into a key (the step where q8z
// generates EC parameters for every received point). After the runs it prints the q8z/EVP time
// ratio of each pair.
#include <benchmark/benchmark.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "q8z/ecc.h"
#include "q8z/hash.h"
#include "q8z/mem.h"
#include "q8z/pkey.h"
#include "q8z/random.h"

namespace {

// Each operation is timed twice, once through q8z and once through EVP, with key material taken
// from one Keys object that is built on the first call of keys(), which also starts the library.
// Short BM_ functions pick the key and algorithm and pass them to shared loops. In those loops
// check aborts the process on a failed call in any build type, unlike assert, so a broken
// operation does not yield a time. RatioReporter gathers the times by benchmark name while the
// runs go on, and main prints the ratios afterwards. The pairing rests on names that differ only
// in _Q8z and _Evp, so a new benchmark needs both.
void check(bool ok) {
    if (!ok) std::abort();
}

struct Keys {
    EVP_PKEY *rsa = nullptr;
    EVP_PKEY *ec = nullptr;
    EVP_PKEY *peer_p256 = nullptr;
    EVP_PKEY *peer_x25519 = nullptr;
    // The peers' public keys in the encoded form sent on the wire: 65 bytes for P-256 (the byte
    // 0x04, then two 32-byte coordinates) and 32 bytes for X25519.
    std::vector<uint8_t> peer_p256_point, peer_x25519_point;
    // These wrap the same EVP_PKEY objects as rsa and ec above, so both sides of a pair work with
    // one key.
    q8z_pkey q8z_rsa{}, q8z_ec{};
    Keys() {
        setenv("Q8Z_DONT_MLOCK", "1", 0);
        q8z_fips_init();
        // The && fixes the order: memory first, then the random generator.
        check(q8z_mem_init() == 0 && q8z_rand_init() == 0);
        // EVP_PKEY_Q_keygen is variadic and reads the RSA size as a size_t. A plain 2048 would be
        // passed as an int, so the cast is required.
        rsa = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
        ec = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
        peer_p256 = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
        peer_x25519 = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
        check(rsa && ec && peer_p256 && peer_x25519);
        for (auto [key, out] : {std::pair{peer_p256, &peer_p256_point}, std::pair{peer_x25519, &peer_x25519_point}}) {
            unsigned char *enc = nullptr;
            // A get1 function hands the caller a buffer of its own, hence the copy into the vector
            // and the OPENSSL_free.
            const size_t n = EVP_PKEY_get1_encoded_public_key(key, &enc);
            out->assign(enc, enc + n);
            OPENSSL_free(enc);
        }
        check(q8z_pkey_zero_init(&q8z_rsa) == 0 && q8z_rsa_pkey_init(&q8z_rsa) == 0);
        check(q8z_pkey_zero_init(&q8z_ec) == 0 && q8z_ecdsa_pkey_init(&q8z_ec) == 0);
        // Each key is now held in two places, so each gets a second reference. Releasing one
        // holder would then leave the other's pointer valid.
        EVP_PKEY_up_ref(rsa);
        EVP_PKEY_up_ref(ec);
        q8z_rsa.pkey = rsa;
        q8z_ec.pkey = ec;
    }
};

Keys &keys() {
    // Key generation happens on the first call. The BM_ functions call keys() while passing
    // arguments to a loop function, so it is finished before the timing starts.
    static Keys k;
    return k;
}

// The remaining 61 bytes are zero. 64 bytes fill one SHA-256 block, and the padding then takes a
// second, so each digest costs two compressions.
const uint8_t kMessage[64] = {1, 2, 3};

// q8z: a SHA-256 hash state over the message, then the key operation.
std::vector<uint8_t> q8z_signature(const q8z_pkey *key, q8z_signature_algorithm alg) {
    // Room for either kind of signature: 256 bytes for RSA-2048, at most 72 for a DER-encoded
    // P-256 one. The blob below points into this vector, and the vector is cut to the size that
    // signing leaves in the blob.
    std::vector<uint8_t> sig(512);
    q8z_hash_state h{};
    check(q8z_hash_new(&h) == 0 && q8z_hash_init(&h, Q8Z_HASH_SHA256) == 0 &&
          q8z_hash_update(&h, kMessage, sizeof(kMessage)) == 0);
    q8z_blob b{};
    q8z_blob_init(&b, sig.data(), static_cast<uint32_t>(sig.size()));
    check(q8z_pkey_sign(key, alg, &h, &b) == 0);
    q8z_hash_free(&h);
    sig.resize(b.size);
    return sig;
}

void q8z_sign_loop(benchmark::State &state, const q8z_pkey *key, q8z_signature_algorithm alg) {
    for (auto _ : state) {
        // The temporary vector lives until the end of the full expression, so the pointer is valid
        // here. Allocating and clearing its 512 bytes is part of the time, as it is in
        // evp_sign_loop.
        benchmark::DoNotOptimize(q8z_signature(key, alg).data());
    }
}

void q8z_verify_loop(benchmark::State &state, const q8z_pkey *key, q8z_signature_algorithm alg) {
    // The signature is made once, outside the clock. Each pass then hashes the message afresh, so
    // the time is that of a hash plus a verification, matching evp_verify_loop.
    std::vector<uint8_t> sig = q8z_signature(key, alg);
    for (auto _ : state) {
        q8z_hash_state h{};
        check(q8z_hash_new(&h) == 0 && q8z_hash_init(&h, Q8Z_HASH_SHA256) == 0 &&
              q8z_hash_update(&h, kMessage, sizeof(kMessage)) == 0);
        q8z_blob b{};
        q8z_blob_init(&b, sig.data(), static_cast<uint32_t>(sig.size()));
        check(q8z_pkey_verify(key, alg, &h, &b) == 0);
        q8z_hash_free(&h);
    }
}

// EVP: the SHA-256 digest, then EVP_PKEY_sign/verify with the same padding.
void evp_setup(EVP_PKEY_CTX *ctx, int padding) {
    // A padding of 0 stands for an EC key: no RSA settings apply, and the digest is signed as it
    // is.
    if (padding != 0) {
        check(EVP_PKEY_CTX_set_rsa_padding(ctx, padding) == 1);
        if (padding == RSA_PKCS1_PSS_PADDING) {
            check(EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256()) == 1);
        }
    }
    // For PKCS#1 v1.5 this makes EVP wrap the digest in a DigestInfo that names SHA-256. Without
    // it the bare 32 bytes would be padded and the signature would have a different form.
    if (padding != 0) check(EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) == 1);
}

std::vector<uint8_t> evp_signature(EVP_PKEY *key, int padding) {
    uint8_t digest[32];
    unsigned int dlen = 0;
    EVP_Digest(kMessage, sizeof(kMessage), digest, &dlen, EVP_sha256(), nullptr);
    // A new context for each signature, so its creation and set-up count towards the time.
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key, nullptr);
    check(EVP_PKEY_sign_init(ctx) == 1);
    evp_setup(ctx, padding);
    // The salt is as long as the digest, 32 bytes. By default EVP signs with the longest salt that
    // fits, here 256 - 32 - 2 = 222 bytes. The verify loop needs no such call because verification
    // detects the salt length from the signature.
    if (padding == RSA_PKCS1_PSS_PADDING) check(EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, RSA_PSS_SALTLEN_DIGEST) == 1);
    std::vector<uint8_t> sig(512);
    // Goes in as the buffer's capacity and comes back as the signature's length.
    size_t len = sig.size();
    check(EVP_PKEY_sign(ctx, sig.data(), &len, digest, dlen) == 1);
    EVP_PKEY_CTX_free(ctx);
    sig.resize(len);
    return sig;
}

void evp_sign_loop(benchmark::State &state, EVP_PKEY *key, int padding) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(evp_signature(key, padding).data());
    }
}

void evp_verify_loop(benchmark::State &state, EVP_PKEY *key, int padding) {
    const std::vector<uint8_t> sig = evp_signature(key, padding);
    for (auto _ : state) {
        uint8_t digest[32];
        unsigned int dlen = 0;
        EVP_Digest(kMessage, sizeof(kMessage), digest, &dlen, EVP_sha256(), nullptr);
        EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key, nullptr);
        check(EVP_PKEY_verify_init(ctx) == 1);
        evp_setup(ctx, padding);
        check(EVP_PKEY_verify(ctx, sig.data(), sig.size(), digest, dlen) == 1);
        EVP_PKEY_CTX_free(ctx);
    }
}

void BM_RsaPkcs1Sign_Q8z(benchmark::State &s) { q8z_sign_loop(s, &keys().q8z_rsa, Q8Z_SIGNATURE_RSA); }
void BM_RsaPkcs1Sign_Evp(benchmark::State &s) { evp_sign_loop(s, keys().rsa, RSA_PKCS1_PADDING); }
void BM_RsaPkcs1Verify_Q8z(benchmark::State &s) { q8z_verify_loop(s, &keys().q8z_rsa, Q8Z_SIGNATURE_RSA); }
void BM_RsaPkcs1Verify_Evp(benchmark::State &s) { evp_verify_loop(s, keys().rsa, RSA_PKCS1_PADDING); }
void BM_RsaPssSign_Q8z(benchmark::State &s) { q8z_sign_loop(s, &keys().q8z_rsa, Q8Z_SIGNATURE_RSA_PSS_RSAE); }
void BM_RsaPssSign_Evp(benchmark::State &s) { evp_sign_loop(s, keys().rsa, RSA_PKCS1_PSS_PADDING); }
void BM_RsaPssVerify_Q8z(benchmark::State &s) { q8z_verify_loop(s, &keys().q8z_rsa, Q8Z_SIGNATURE_RSA_PSS_RSAE); }
void BM_RsaPssVerify_Evp(benchmark::State &s) { evp_verify_loop(s, keys().rsa, RSA_PKCS1_PSS_PADDING); }
void BM_EcdsaP256Sign_Q8z(benchmark::State &s) { q8z_sign_loop(s, &keys().q8z_ec, Q8Z_SIGNATURE_ECDSA); }
void BM_EcdsaP256Sign_Evp(benchmark::State &s) { evp_sign_loop(s, keys().ec, 0); }
void BM_EcdsaP256Verify_Q8z(benchmark::State &s) { q8z_verify_loop(s, &keys().q8z_ec, Q8Z_SIGNATURE_ECDSA); }
void BM_EcdsaP256Verify_Evp(benchmark::State &s) { evp_verify_loop(s, keys().ec, 0); }
BENCHMARK(BM_RsaPkcs1Sign_Q8z);
BENCHMARK(BM_RsaPkcs1Sign_Evp);
BENCHMARK(BM_RsaPkcs1Verify_Q8z);
BENCHMARK(BM_RsaPkcs1Verify_Evp);
BENCHMARK(BM_RsaPssSign_Q8z);
BENCHMARK(BM_RsaPssSign_Evp);
BENCHMARK(BM_RsaPssVerify_Q8z);
BENCHMARK(BM_RsaPssVerify_Evp);
BENCHMARK(BM_EcdsaP256Sign_Q8z);
BENCHMARK(BM_EcdsaP256Sign_Evp);
BENCHMARK(BM_EcdsaP256Verify_Q8z);
BENCHMARK(BM_EcdsaP256Verify_Evp);

// ECDHE: an ephemeral key on the curve plus the shared secret with the fixed peer.
void q8z_ecdhe_loop(benchmark::State &state, const q8z_ecc_named_curve *curve, EVP_PKEY *peer) {
    for (auto _ : state) {
        // Starts with a curve and no key; the next call fills in evp_pkey. The key is made and
        // freed within the pass, so its generation is part of the measured exchange.
        q8z_ecc_evp_params own{curve, nullptr};
        check(q8z_ecc_evp_generate_ephemeral_key(&own) == 0);
        // Starts empty and receives its memory from the call below, which is why it is released
        // with q8z_free.
        q8z_blob secret{};
        check(q8z_ecc_evp_compute_shared_secret(own.evp_pkey, peer, curve->iana_id, &secret) == 0);
        q8z_free(&secret);
        q8z_ecc_evp_params_free(&own);
    }
}

void evp_ecdhe_loop(benchmark::State &state, const char *type, const char *group, EVP_PKEY *peer) {
    for (auto _ : state) {
        // X25519 names its own curve and takes no further argument, while EC needs the group name.
        // A null group selects the first case.
        EVP_PKEY *own = group != nullptr ? EVP_PKEY_Q_keygen(nullptr, nullptr, type, group)
                                         : EVP_PKEY_Q_keygen(nullptr, nullptr, type);
        EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(own, nullptr);
        // More than enough for both curves, which each give a 32-byte secret. The derive call
        // takes len as the capacity and sets it to the length written.
        uint8_t secret[66];
        size_t len = sizeof(secret);
        // The peer can be set only after the init and must be set before the derive. Setting it
        // also validates the peer's public key, so that check is in the time.
        check(EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, peer) == 1 &&
              EVP_PKEY_derive(ctx, secret, &len) == 1);
        OPENSSL_cleanse(secret, sizeof(secret));
        EVP_PKEY_CTX_free(ctx);
        EVP_PKEY_free(own);
    }
}

void BM_EcdheP256_Q8z(benchmark::State &s) { q8z_ecdhe_loop(s, &q8z_ecc_curve_secp256r1, keys().peer_p256); }
void BM_EcdheP256_Evp(benchmark::State &s) { evp_ecdhe_loop(s, "EC", "P-256", keys().peer_p256); }
void BM_EcdheX25519_Q8z(benchmark::State &s) { q8z_ecdhe_loop(s, &q8z_ecc_curve_x25519, keys().peer_x25519); }
void BM_EcdheX25519_Evp(benchmark::State &s) { evp_ecdhe_loop(s, "X25519", nullptr, keys().peer_x25519); }
BENCHMARK(BM_EcdheP256_Q8z);
BENCHMARK(BM_EcdheP256_Evp);
BENCHMARK(BM_EcdheX25519_Q8z);
BENCHMARK(BM_EcdheX25519_Evp);

// Taking a peer's point into a key: q8z generates the curve's parameters for every point; EVP
// builds the key from the group name and the point.
void q8z_point_loop(benchmark::State &state, const q8z_ecc_named_curve *curve, std::vector<uint8_t> &point) {
    for (auto _ : state) {
        q8z_ecdhe_raw_server_params raw{};
        // The blob refers to the vector's own bytes, so the point has to outlive the parse. It is
        // also why the vector is passed as non-const.
        q8z_blob_init(&raw.point_blob, point.data(), static_cast<uint32_t>(point.size()));
        q8z_ecc_evp_params peer{curve, nullptr};
        check(q8z_ecc_evp_parse_params_point(&raw, &peer) == 0);
        q8z_ecc_evp_params_free(&peer);
    }
}

void evp_point_loop(benchmark::State &state, const char *type, const char *group, std::vector<uint8_t> &point) {
    for (auto _ : state) {
        EVP_PKEY *key = nullptr;
        if (group == nullptr) {
            key = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, point.data(), point.size());
        } else {
            // These entries hold pointers to the group name and the point, not copies, so both
            // must stay valid until fromdata returns. A length of 0 tells OpenSSL to measure the
            // string itself. The const_cast only satisfies the parameter type, as the name is just
            // read.
            OSSL_PARAM params[] = {
                OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char *>(group), 0),
                OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
                OSSL_PARAM_construct_end()};
            EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
            check(EVP_PKEY_fromdata_init(ctx) == 1 && EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) == 1);
            EVP_PKEY_CTX_free(ctx);
        }
        check(key != nullptr);
        EVP_PKEY_free(key);
    }
}

void BM_PeerPointP256_Q8z(benchmark::State &s) { q8z_point_loop(s, &q8z_ecc_curve_secp256r1, keys().peer_p256_point); }
void BM_PeerPointP256_Evp(benchmark::State &s) { evp_point_loop(s, "EC", "P-256", keys().peer_p256_point); }
void BM_PeerPointX25519_Q8z(benchmark::State &s) { q8z_point_loop(s, &q8z_ecc_curve_x25519, keys().peer_x25519_point); }
void BM_PeerPointX25519_Evp(benchmark::State &s) { evp_point_loop(s, "X25519", nullptr, keys().peer_x25519_point); }
BENCHMARK(BM_PeerPointP256_Q8z);
BENCHMARK(BM_PeerPointP256_Evp);
BENCHMARK(BM_PeerPointX25519_Q8z);
BENCHMARK(BM_PeerPointX25519_Evp);

// Keeps the time per iteration of each run to print the q8z/EVP ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &r : runs) {
            // Aggregates such as the mean or median and failed runs are left out. With repetitions
            // the runs share a name, so the last one's time stays.
            if (r.run_type == Run::RT_Iteration && !r.error_occurred) {
                times_[r.benchmark_name()] = r.GetAdjustedCPUTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void PrintRatios() const {
        std::printf("\n%-20s %14s %14s %8s\n", "pair", "q8z ns", "EVP ns", "ratio");
        for (const auto &[name, q8z_time] : times_) {
            const auto at = name.find("_Q8z");
            if (at == std::string::npos) continue;
            // For BM_RsaPkcs1Sign_Q8z, at is 15: the first 15 characters, _Evp and whatever
            // follows the 4 characters of _Q8z give BM_RsaPkcs1Sign_Evp. The printed label drops
            // BM_ and the suffix, leaving RsaPkcs1Sign.
            const auto it = times_.find(name.substr(0, at) + "_Evp" + name.substr(at + 4));
            // The partner is absent when a command-line filter left it out; a zero time would
            // divide by zero. Either way the pair is skipped.
            if (it == times_.end() || it->second == 0) continue;
            std::printf("%-20s %14.0f %14.0f %8.2f\n", name.substr(3, at - 3).c_str(), q8z_time, it->second,
                        q8z_time / it->second);
        }
    }

  private:
    // The map sorts by name, so the ratios come out in alphabetical order, not in the order of the
    // runs.
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    // The calling thread's generator state is released first, then the shared state.
    q8z_rand_cleanup_thread();
    q8z_rand_cleanup();
    return 0;
}
