// BIKE-1 Level 1 rounds 1 and 2 of q8z through their descriptor rows, random bytes from the
// library's own generator: key pair, encapsulation and decapsulation, with an ECDH P-256 key
// generation plus derivation through libcrypto EVP as the yardstick in the same run; and the
// product modulo x^r - 1 alone (the decoder's syndrome computations are made of it). After the
// runs it prints each operation's time and its ratio to the yardstick.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "bench_pq_kem.h"

#include "pq-crypto/bike_r1/bike1_l1_r1.h"
#include "pq-crypto/bike_r2/bike1_l1_r2.h"
#include "q8z/random.h"

namespace {

const q8z_kem_params *const kRows[] = {&q8z_bike1_l1_r1, &q8z_bike1_l1_r2};

const q8z_kem_params &row(benchmark::State &state) {
    bench_pq::init_q8z();
    const q8z_kem_params &r = *kRows[state.range(0)];
    state.SetLabel(r.name);
    return r;
}

void BM_BikeKeypair(benchmark::State &state) { bench_pq::kem_keypair(state, row(state)); }
void BM_BikeEncaps(benchmark::State &state) { bench_pq::kem_encaps(state, row(state)); }
void BM_BikeDecaps(benchmark::State &state) { bench_pq::kem_decaps(state, row(state)); }

// Dense operands, as in encapsulation (the syndrome's operands are sparse, which the product does
// not exploit: it costs the same).
template <class B>
void mod_mul(benchmark::State &state) {
    std::vector<uint64_t> a(256, 0), b(256, 0), c(512);
    for (uint32_t i = 0; i < B::kRQw; ++i) {
        a[i] = 0x9E3779B97F4A7C15ULL * (i + 1);
        b[i] = 0xC2B2AE3D27D4EB4FULL * (i + 7);
    }
    a[B::kRQw - 1] &= (uint64_t{1} << B::kLastWordBits) - 1;
    b[B::kRQw - 1] &= (uint64_t{1} << B::kLastWordBits) - 1;
    for (auto _ : state) {
        B::gf2x_mod_mul(c.data(), a.data(), b.data());
        benchmark::DoNotOptimize(c.data());
    }
}
void BM_GfMulR1(benchmark::State &state) { mod_mul<q8z::pq::bike_r1::Bike>(state); }
void BM_GfMulR2(benchmark::State &state) { mod_mul<q8z::pq::bike_r2::Bike>(state); }

// The classical half of a hybrid exchange: an ECDH P-256 key pair and one derivation.
void BM_EcdhP256KeygenDerive(benchmark::State &state) {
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

}  // namespace

BENCHMARK(BM_BikeKeypair)->DenseRange(0, 1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BikeEncaps)->DenseRange(0, 1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BikeDecaps)->DenseRange(0, 1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GfMulR1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GfMulR2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EcdhP256KeygenDerive)->Unit(benchmark::kMicrosecond);

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    q8z_rand_cleanup_thread();
    q8z_rand_cleanup();
    return 0;
}
