// SIKE KEMs of q8z through their descriptor rows: key pair, encapsulation and decapsulation of
// SIKEp434r3 with the BMI2/ADX field twins and with the portable field code, and of SIKEp503r1,
// with an ECDH P-256 key generation plus derivation through libcrypto EVP as the yardstick in the
// same run. After the runs it prints each time, its ratio to the yardstick, and the ratio of the
// twins' time to the portable time of each p434 operation.
#include <cstdio>
#include <string>

#include "bench_pq_kem.h"

namespace {

struct Variant {
    const char *name;
    const q8z_kem_params *row;
    bool twins;
};
const Variant kVariants[] = {
    {"p434 twins", &q8z_sike_p434_r3, true},
    {"p434 portable", &q8z_sike_p434_r3, false},
    {"p503", &q8z_sike_p503_r1, false},
};

// Sets the p434 path for the run; false (run skipped) when the processor lacks BMI2/ADX.
const q8z_kem_params *choose(benchmark::State &state) {
    bench_pq::init_q8z();
    const Variant &v = kVariants[state.range(0)];
    state.SetLabel(v.name);
    if (v.twins) {
        if (q8z_pq_init() != 0 || !q8z_sikep434r3_asm_is_enabled()) {
            state.SkipWithError("no BMI2/ADX on this processor");
            return nullptr;
        }
    } else {
        q8z_disable_sikep434r3_asm();
    }
    return v.row;
}

void BM_SikeKeypair(benchmark::State &state) {
    if (const q8z_kem_params *r = choose(state)) bench_pq::kem_keypair(state, *r);
}
void BM_SikeEncaps(benchmark::State &state) {
    if (const q8z_kem_params *r = choose(state)) bench_pq::kem_encaps(state, *r);
}
void BM_SikeDecaps(benchmark::State &state) {
    if (const q8z_kem_params *r = choose(state)) bench_pq::kem_decaps(state, *r);
}
void BM_EcdhP256KeygenDerive(benchmark::State &state) { bench_pq::ecdh_p256_keygen_derive(state); }

void print_twin_ratios(const bench_pq::RatioReporter &reporter) {
    std::printf("\n%-40s %12s\n", "operation", "twins / portable");
    for (const char *op : {"BM_SikeKeypair", "BM_SikeEncaps", "BM_SikeDecaps"}) {
        const auto twins = reporter.times().find(std::string(op) + "/0 p434 twins");
        const auto port = reporter.times().find(std::string(op) + "/1 p434 portable");
        if (twins == reporter.times().end() || port == reporter.times().end() || port->second == 0) continue;
        std::printf("%-40s %12.3f\n", op, twins->second / port->second);
    }
}

}  // namespace

BENCHMARK(BM_SikeKeypair)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SikeEncaps)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SikeDecaps)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EcdhP256KeygenDerive)->Unit(benchmark::kMicrosecond);

int main(int argc, char **argv) { return bench_pq::run_with_ratios(argc, argv, print_twin_ratios); }
