// Kyber512 KEMs of q8z (round 3, round 2, round-2 90s) through their descriptor rows, random
// bytes from the library's own generator: key pair, encapsulation and decapsulation, with an
// X25519 key generation plus derivation through libcrypto EVP as the yardstick in the same run; and the KEMs' own SHA3-256, SHAKE128, SHA-256 and AES-256-CTR on
// 1 KiB next to libcrypto EVP.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <cstdlib>
#include <vector>

#include "bench_pq_kem.h"

#include "pq-crypto/fips202/fips202.h"
#include "pq-crypto/kyber_90s_r2/aes.h"
#include "pq-crypto/kyber_90s_r2/sha2.h"
#include "q8z/random.h"

namespace {

using namespace q8z::pq;

// A benchmark's argument is the index into this table, so its length and the DenseRange(0, 2)
// registrations below have to change together.
const q8z_kem_params *const kRows[] = {&q8z_kyber_512_r3, &q8z_kyber_512_r2, &q8z_kyber_512_90s_r2};

// Called as an argument of the kem_ helpers, so the library is initialised and the label set
// before their timed loops begin. The index is not checked: an argument above 2 would read past
// kRows.
const q8z_kem_params &row(benchmark::State &state) {
    bench_pq::init_q8z();
    const q8z_kem_params &r = *kRows[state.range(0)];
    state.SetLabel(r.name);
    return r;
}

void BM_KyberKeypair(benchmark::State &state) { bench_pq::kem_keypair(state, row(state)); }
void BM_KyberEncaps(benchmark::State &state) { bench_pq::kem_encaps(state, row(state)); }
void BM_KyberDecaps(benchmark::State &state) { bench_pq::kem_decaps(state, row(state)); }

// The classical half of a hybrid exchange: an X25519 key pair and one derivation.
void BM_X25519KeygenDerive(benchmark::State &state) {
    // The peer's key pair is made once, outside the loop, so a pass times one key generation and
    // one derivation, not two generations.
    EVP_PKEY *peer = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
    if (peer == nullptr) std::abort();
    uint8_t secret[32];
    for (auto _ : state) {
        EVP_PKEY *own = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
        EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(own, nullptr);
        // Set again on every pass because EVP_PKEY_derive reads it as the room in secret and
        // writes back the length produced, which is 32 for X25519.
        size_t len = sizeof(secret);
        if (own == nullptr || ctx == nullptr || EVP_PKEY_derive_init(ctx) != 1 || EVP_PKEY_derive_set_peer(ctx, peer) != 1 ||
            EVP_PKEY_derive(ctx, secret, &len) != 1) {
            std::abort();
        }
        benchmark::DoNotOptimize(secret);
        // Both objects belong to this pass and are freed inside the loop, so their release is part
        // of the measured time.
        EVP_PKEY_CTX_free(ctx);
        EVP_PKEY_free(own);
    }
    EVP_PKEY_free(peer);
}

// The 1 KiB message shared by the hash benchmarks, built on the first call and kept for the whole
// run. Each of them reports a literal 1024 bytes per pass, so a new size here must be carried to
// those lines too.
const std::vector<uint8_t> &kib() {
    static const std::vector<uint8_t> data(1024, 0x3C);
    return data;
}

// Times one libcrypto digest over the shared message. The algorithm is fetched and the context
// allocated before the loop, so a pass costs only init, update and finish. For a fixed-length
// digest out_len must be at least the digest's size, since EVP_DigestFinal_ex is not told how much
// room there is.
void evp_hash(benchmark::State &state, const char *name, size_t out_len) {
    EVP_MD *md = EVP_MD_fetch(nullptr, name, nullptr);
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    std::vector<uint8_t> out(out_len);
    // An extendable-output function has to be finished with EVP_DigestFinalXOF, the call that
    // takes the wanted length; that is how SHAKE-128 yields 1024 bytes here while SHA3-256 takes
    // the other branch for its 32.
    const bool xof = (EVP_MD_get_flags(md) & EVP_MD_FLAG_XOF) != 0;
    for (auto _ : state) {
        unsigned int n = 0;
        if (EVP_DigestInit_ex(ctx, md, nullptr) != 1 || EVP_DigestUpdate(ctx, kib().data(), kib().size()) != 1 ||
            (xof ? EVP_DigestFinalXOF(ctx, out.data(), out.size()) : EVP_DigestFinal_ex(ctx, out.data(), &n)) != 1) {
            std::abort();
        }
        benchmark::DoNotOptimize(out.data());
    }
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1024);
}

void BM_Sha3_256_Pq(benchmark::State &state) {
    uint8_t out[32];
    for (auto _ : state) {
        q8z_kyber_512_r3_sha3_256(out, kib().data(), kib().size());
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1024);
}
void BM_Sha3_256_Evp(benchmark::State &state) { evp_hash(state, "SHA3-256", 32); }

// SHAKE128: 1 KiB in, 1 KiB out.
void BM_Shake128_Pq(benchmark::State &state) {
    std::vector<uint8_t> out(1024);
    for (auto _ : state) {
        // SHAKE128 works in blocks of 168 bytes, and 1024 is six of them plus 16, so both the
        // input and the output run into a seventh block.
        fips202_kyber_r2::shake128(out.data(), out.size(), kib().data(), kib().size());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1024);
}
void BM_Shake128_Evp(benchmark::State &state) { evp_hash(state, "SHAKE-128", 1024); }

void BM_Sha256_Pq(benchmark::State &state) {
    uint8_t out[32];
    for (auto _ : state) {
        // The message is 16 blocks of 64 bytes and the padding adds one more, so a pass costs 17
        // compressions.
        PQX_SHA2_sha256(out, kib().data(), kib().size());
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1024);
}
void BM_Sha256_Evp(benchmark::State &state) { evp_hash(state, "SHA256", 32); }

// AES-256-CTR keystream of 1 KiB: the portable table cipher (schedule included), the KEM's PRF
// (libcrypto AES, context set-up included) and EVP AES-256-CTR.
const uint8_t kKey[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                          17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

void BM_Aes256Ctr_Portable(benchmark::State &state) {
    std::vector<uint8_t> out(1024);
    // Twelve bytes, 7 and then zeros; the remaining four bytes of the 16-byte AES block are left
    // for the block counter.
    const uint8_t iv[12] = {7};
    for (auto _ : state) {
        // The schedule is loaded, used and freed within the pass, so 64 blocks of keystream carry
        // the cost of one key expansion.
        aes256ctx s;
        PQX_AES256_CTR_load_schedule(kKey, &s);
        if (PQX_AES256_CTR_sch(iv, sizeof(iv), &s, out.data(), out.size()) != 0) std::abort();
        PQX_AES256_free_schedule(&s);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1024);
}

void BM_Aes256Ctr_KemPrf(benchmark::State &state) {
    std::vector<uint8_t> out(1024);
    for (auto _ : state) {
        if (KYBER51290S_aes256_prf(out.data(), out.size(), kKey, 7) != 0) std::abort();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1024);
}

void BM_Aes256Ctr_Evp(benchmark::State &state) {
    std::vector<uint8_t> out(1024);
    // CTR mode XORs the keystream into its input, so encrypting zeros leaves the bare keystream in
    // out.
    const std::vector<uint8_t> zeros(1024, 0);
    // EVP takes the whole 16-byte counter block: 7 and eleven zeros as in the portable benchmark's
    // IV, then a counter starting at zero.
    const uint8_t iv[16] = {7};
    EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, "AES-256-CTR", nullptr);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    for (auto _ : state) {
        int n = 0;
        // Key and IV are given again on every pass, which restarts the counter and keeps the key
        // set-up in the measurement, as in the two benchmarks above.
        if (EVP_EncryptInit_ex(ctx, cipher, nullptr, kKey, iv) != 1 ||
            EVP_EncryptUpdate(ctx, out.data(), &n, zeros.data(), static_cast<int>(zeros.size())) != 1) {
            std::abort();
        }
        benchmark::DoNotOptimize(out.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1024);
}

}  // namespace

BENCHMARK(BM_KyberKeypair)->DenseRange(0, 2);
BENCHMARK(BM_KyberEncaps)->DenseRange(0, 2);
BENCHMARK(BM_KyberDecaps)->DenseRange(0, 2);
BENCHMARK(BM_X25519KeygenDerive);
BENCHMARK(BM_Sha3_256_Pq);
BENCHMARK(BM_Sha3_256_Evp);
BENCHMARK(BM_Shake128_Pq);
BENCHMARK(BM_Shake128_Evp);
BENCHMARK(BM_Sha256_Pq);
BENCHMARK(BM_Sha256_Evp);
BENCHMARK(BM_Aes256Ctr_Portable);
BENCHMARK(BM_Aes256Ctr_KemPrf);
BENCHMARK(BM_Aes256Ctr_Evp);

// The stock main prints the X25519 yardstick as a row like the others; the ratio table of
// bench_pq_kem.h looks for the ECDH P-256 name and is not used here.
BENCHMARK_MAIN();
