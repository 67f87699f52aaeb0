// BIKE-1 Level 1 rounds 1 and 2 of q8z through their descriptor rows, random bytes from the
// library's own generator: key pair, encapsulation and decapsulation, with an ECDH P-256 key
// generation plus derivation through libcrypto EVP as the yardstick in the same run; and the
// product modulo x^r - 1 alone (the decoder's syndrome computations are made of it). After the
// runs it prints each operation's time and its ratio to the yardstick.
#include <benchmark/benchmark.h>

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

void BM_EcdhP256KeygenDerive(benchmark::State &state) { bench_pq::ecdh_p256_keygen_derive(state); }

}  // namespace

BENCHMARK(BM_BikeKeypair)->DenseRange(0, 1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BikeEncaps)->DenseRange(0, 1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BikeDecaps)->DenseRange(0, 1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GfMulR1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GfMulR2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EcdhP256KeygenDerive)->Unit(benchmark::kMicrosecond);

int main(int argc, char **argv) { return bench_pq::run_with_ratios(argc, argv); }
