// BIKE Level 1 round 3 of q8z through its descriptor row: key pair, encapsulation and
// decapsulation on every combination of processor members this machine offers (portable, AVX2,
// AVX-512, each with and without PCLMULQDQ) in one run, with an ECDH P-256 key generation plus
// derivation through libcrypto EVP as the yardstick. After the runs it prints each time, its
// ratio to the yardstick, and the ratio of each vector path to the portable one.
//
// The members are forced through the library's unit-test switch, so the benchmark puts the
// library in unit-test mode.
#include <cstdio>
#include <string>
#include <vector>

#include "bench_pq_kem.h"

#include "utils/q8z_safety.h"

namespace {

struct Combo {
    const char *name;
    bool pclmul, avx2, avx512;
};
constexpr Combo kCombos[] = {
    {"portable", false, false, false},     {"pclmul", true, false, false},
    {"avx2", false, true, false},          {"avx2+pclmul", true, true, false},
    {"avx512", false, true, true},         {"avx512+pclmul", true, true, true},
};

bool supported(const Combo &c) {
    return (!c.pclmul || q8z_cpu_supports_bike_r3_pclmul()) && (!c.avx2 || q8z_cpu_supports_bike_r3_avx2()) &&
           (!c.avx512 || q8z_cpu_supports_bike_r3_avx512());
}

// Forces the combination for the run; false (run skipped) when the processor lacks it.
bool choose(benchmark::State &state) {
    bench_pq::init_q8z();
    const Combo &c = kCombos[state.range(0)];
    state.SetLabel(c.name);
    if (!supported(c)) {
        state.SkipWithError("not on this processor");
        return false;
    }
    q8z_in_unit_test_set(true);
    if (!q8z_result_is_ok(q8z_bike_r3_choose_opt_for_testing(c.pclmul, c.avx2, c.avx512))) std::abort();
    return true;
}

void BM_BikeR3Keypair(benchmark::State &state) {
    if (choose(state)) bench_pq::kem_keypair(state, q8z_bike_l1_r3);
}
void BM_BikeR3Encaps(benchmark::State &state) {
    if (choose(state)) bench_pq::kem_encaps(state, q8z_bike_l1_r3);
}
void BM_BikeR3Decaps(benchmark::State &state) {
    if (choose(state)) bench_pq::kem_decaps(state, q8z_bike_l1_r3);
}
void BM_EcdhP256KeygenDerive(benchmark::State &state) { bench_pq::ecdh_p256_keygen_derive(state); }

void print_vector_ratios(const bench_pq::RatioReporter &reporter) {
    std::printf("\n%-40s %12s\n", "operation", "/ portable");
    for (const char *op : {"BM_BikeR3Keypair", "BM_BikeR3Encaps", "BM_BikeR3Decaps"}) {
        const auto port = reporter.times().find(std::string(op) + "/0 portable");
        if (port == reporter.times().end() || port->second == 0) continue;
        for (size_t i = 1; i < std::size(kCombos); ++i) {
            const std::string name = std::string(op) + "/" + std::to_string(i) + " " + kCombos[i].name;
            const auto t = reporter.times().find(name);
            if (t != reporter.times().end()) std::printf("%-40s %12.3f\n", name.c_str(), t->second / port->second);
        }
    }
}

}  // namespace

BENCHMARK(BM_BikeR3Keypair)->DenseRange(0, 5)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BikeR3Encaps)->DenseRange(0, 5)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BikeR3Decaps)->DenseRange(0, 5)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EcdhP256KeygenDerive)->Unit(benchmark::kMicrosecond);

int main(int argc, char **argv) { return bench_pq::run_with_ratios(argc, argv, print_vector_ratios); }
