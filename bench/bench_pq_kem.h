// What the post-quantum KEM benchmarks share: q8z initialised once (random source: the library's
// own generator), the three operations of a descriptor row, timed per call, the ECDH P-256
// yardstick, and a reporter that prints every time next to the yardstick's.
#pragma once

#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "pq-crypto/q8z_pq.h"
#include "q8z/hash.h"
#include "q8z/kem.h"
#include "q8z/mem.h"
#include "q8z/random.h"

namespace bench_pq {

inline void init_q8z() {
    static const bool done = [] {
        setenv("Q8Z_DONT_MLOCK", "1", 0);
        q8z_fips_init();
        return q8z_mem_init() == 0 && q8z_rand_init() == 0 && q8z_pq_init() == 0;
    }();
    if (!done) std::abort();
}

inline void kem_keypair(benchmark::State &state, const q8z_kem_params &r) {
    std::vector<uint8_t> pk(r.public_key_length), sk(r.private_key_length);
    for (auto _ : state) {
        if (r.generate_keypair(pk.data(), sk.data()) != 0) std::abort();
        benchmark::DoNotOptimize(pk.data());
    }
}

inline void kem_encaps(benchmark::State &state, const q8z_kem_params &r) {
    std::vector<uint8_t> pk(r.public_key_length), sk(r.private_key_length), ct(r.ciphertext_length),
        ss(r.shared_secret_length);
    if (r.generate_keypair(pk.data(), sk.data()) != 0) std::abort();
    for (auto _ : state) {
        if (r.encapsulate(ct.data(), ss.data(), pk.data()) != 0) std::abort();
        benchmark::DoNotOptimize(ss.data());
    }
}

inline void kem_decaps(benchmark::State &state, const q8z_kem_params &r) {
    std::vector<uint8_t> pk(r.public_key_length), sk(r.private_key_length), ct(r.ciphertext_length),
        ss(r.shared_secret_length);
    if (r.generate_keypair(pk.data(), sk.data()) != 0 || r.encapsulate(ct.data(), ss.data(), pk.data()) != 0) {
        std::abort();
    }
    for (auto _ : state) {
        if (r.decapsulate(ss.data(), ct.data(), sk.data()) != 0) std::abort();
        benchmark::DoNotOptimize(ss.data());
    }
}

// The classical half of a hybrid exchange: an ECDH P-256 key pair and one derivation.
inline void ecdh_p256_keygen_derive(benchmark::State &state) {
    EVP_PKEY *peer = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    if (peer == nullptr) std::abort();
    uint8_t secret[32];
    for (auto _ : state) {
        EVP_PKEY *own = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
        EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(own, nullptr);
        size_t len = sizeof(secret);
        if (own == nullptr || ctx == nullptr || EVP_PKEY_derive_init(ctx) != 1 ||
            EVP_PKEY_derive_set_peer(ctx, peer) != 1 || EVP_PKEY_derive(ctx, secret, &len) != 1) {
            std::abort();
        }
        benchmark::DoNotOptimize(secret);
        EVP_PKEY_CTX_free(ctx);
        EVP_PKEY_free(own);
    }
    EVP_PKEY_free(peer);
}

// Keeps the time per iteration of each run to print the ratios to the yardstick at the end.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run> &runs) override {
        // One time per benchmark: the run itself, or the median of repetitions when there are any.
        for (const Run &r : runs) {
            const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
            if ((r.run_type == Run::RT_Iteration || median) && !r.error_occurred) {
                times_[r.run_name.str() + (r.report_label.empty() ? "" : " " + r.report_label)] = r.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    const std::map<std::string, double> &times() const { return times_; }
    void PrintRatios() const {
        const auto yard = times_.find("BM_EcdhP256KeygenDerive");
        if (yard == times_.end() || yard->second == 0) return;
        std::printf("\n%-40s %12s %10s\n", "operation", "us", "/ ECDH");
        for (const auto &[name, t] : times_) {
            std::printf("%-40s %12.1f %10.2f\n", name.c_str(), t, t / yard->second);  // every run is in us
        }
    }

  private:
    std::map<std::string, double> times_;
};

// Runs the benchmarks, prints every time next to the yardstick's (and what `more` prints), and
// releases the library's generators.
inline int run_with_ratios(int argc, char **argv, void (*more)(const RatioReporter &) = nullptr) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    if (more != nullptr) more(reporter);
    q8z_rand_cleanup_thread();
    q8z_rand_cleanup();
    return 0;
}

}  // namespace bench_pq
