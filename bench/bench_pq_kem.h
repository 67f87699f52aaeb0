// What the post-quantum KEM benchmarks share: q8z initialised once (random source: the library's
// own generator) and the three operations of a descriptor row, timed per call.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdlib>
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

}  // namespace bench_pq
