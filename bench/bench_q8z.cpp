// q8z base layer: stuffer writes and reads, hashing and HMAC through q8z, each next to the
// same work done directly (plain memory copies, libcrypto EVP).
#include <benchmark/benchmark.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "q8z/hash.h"
#include "q8z/hmac.h"
#include "q8z/mem.h"
#include "q8z/stuffer.h"

namespace {

// The static's initialiser runs on the first call only, so each q8z benchmark can call this at its
// start. The zero passed to setenv keeps a value already present in the environment.
void init_q8z() {
    static const bool done = [] {
        setenv("Q8Z_DONT_MLOCK", "1", 0);
        q8z_fips_init();
        return q8z_mem_init() == 0;
    }();
    if (!done) std::abort();
}

// Its 16384 bytes are also the largest size registered below. The benchmarks read their first n
// bytes from it without a check, so a larger Arg needs a larger payload.
const std::vector<uint8_t> &payload() {
    static const std::vector<uint8_t> p(16384, 0x5A);
    return p;
}

// One "record": a 1-byte type, a 2-byte version, a 2-byte length reservation and the body;
// then everything is read back.
void BM_StufferWriteRead(benchmark::State &state) {
    init_q8z();
    const auto body_len = static_cast<uint32_t>(state.range(0));
    q8z_stuffer s{};
    // Starts with no capacity and grows as the record is written. It is allocated once and freed
    // after the loop; the wipe at the top of each pass makes the next record start from an empty
    // stuffer.
    if (q8z_stuffer_growable_alloc(&s, 0) != 0) std::abort();
    std::vector<uint8_t> out(body_len);
    for (auto _ : state) {
        q8z_stuffer_wipe(&s);
        q8z_stuffer_reservation r{};
        q8z_stuffer_write_uint8(&s, 23);
        q8z_stuffer_write_uint16(&s, 0x0303);
        // Holds the place of the length until the body is written; write_vector_size then fills it
        // in through r. For a 1024-byte body the two bytes become 0x04 0x00.
        q8z_stuffer_reserve_uint16(&s, &r);
        q8z_stuffer_write_bytes(&s, payload().data(), body_len);
        q8z_stuffer_write_vector_size(&r);
        uint8_t type = 0;
        uint16_t version = 0;
        uint16_t len = 0;
        // The reads follow the order of the writes, since each continues where the one before
        // stopped. The body is read with the length found in the record, and out has room for it
        // because that length equals body_len.
        q8z_stuffer_read_uint8(&s, &type);
        q8z_stuffer_read_uint16(&s, &version);
        q8z_stuffer_read_uint16(&s, &len);
        q8z_stuffer_read_bytes(&s, out.data(), len);
        benchmark::DoNotOptimize(out.data());
    }
    q8z_stuffer_free(&s);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * body_len);
}

void BM_PlainBufferWriteRead(benchmark::State &state) {
    const auto body_len = static_cast<uint32_t>(state.range(0));
    std::vector<uint8_t> buf;
    std::vector<uint8_t> out(body_len);
    for (auto _ : state) {
        // clear() keeps the vector's capacity, so once the first pass has grown the buffer the
        // later ones do not allocate.
        buf.clear();
        buf.push_back(23);
        buf.push_back(3);
        buf.push_back(3);
        // The length goes in high byte first: 16384 is 0x4000, stored as 0x40 and 0x00, and the
        // line that computes len joins them again. Sizes above 65535 would not fit these two
        // bytes.
        buf.push_back(static_cast<uint8_t>(body_len >> 8));
        buf.push_back(static_cast<uint8_t>(body_len));
        buf.insert(buf.end(), payload().begin(), payload().begin() + body_len);
        const uint16_t len = static_cast<uint16_t>(buf[3] << 8 | buf[4]);
        // The body begins after 1 + 2 + 2 = 5 header bytes.
        std::memcpy(out.data(), buf.data() + 5, len);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * body_len);
}

void BM_Q8zSha256(benchmark::State &state) {
    init_q8z();
    const auto n = static_cast<uint32_t>(state.range(0));
    q8z_hash_state h{};
    q8z_hash_new(&h);
    uint8_t md[32];
    for (auto _ : state) {
        // The state is created once before the loop and only initialised again for each message,
        // so creating and freeing it stay out of the time.
        q8z_hash_init(&h, Q8Z_HASH_SHA256);
        q8z_hash_update(&h, payload().data(), n);
        q8z_hash_digest(&h, md, sizeof(md));
        benchmark::DoNotOptimize(md);
    }
    q8z_hash_free(&h);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n);
}

void BM_EvpSha256(benchmark::State &state) {
    const auto n = static_cast<size_t>(state.range(0));
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    // A constant method owned by libcrypto, so unlike a fetched one it is not freed at the end.
    const EVP_MD *md_alg = EVP_sha256();
    uint8_t md[32];
    unsigned int len = 0;
    for (auto _ : state) {
        EVP_DigestInit_ex(ctx, md_alg, nullptr);
        EVP_DigestUpdate(ctx, payload().data(), n);
        EVP_DigestFinal_ex(ctx, md, &len);
        benchmark::DoNotOptimize(md);
    }
    EVP_MD_CTX_free(ctx);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}

// Keyed once; every message costs a reset, the update and the finish (as per record).
void BM_Q8zHmacSha256(benchmark::State &state) {
    init_q8z();
    const auto n = static_cast<uint32_t>(state.range(0));
    // The bytes not listed are zero. The EVP benchmark below uses the same 32-byte key, so the two
    // sides do equal work.
    const uint8_t key[32] = {1, 2, 3};
    q8z_hmac_state h{};
    q8z_hmac_new(&h);
    q8z_hmac_init(&h, Q8Z_HMAC_SHA256, key, sizeof(key));
    uint8_t mac[32];
    for (auto _ : state) {
        q8z_hmac_reset(&h);
        q8z_hmac_update(&h, payload().data(), n);
        q8z_hmac_digest(&h, mac, sizeof(mac));
        benchmark::DoNotOptimize(mac);
    }
    q8z_hmac_free(&h);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n);
}

void BM_EvpMacHmacSha256(benchmark::State &state) {
    const auto n = static_cast<size_t>(state.range(0));
    const uint8_t key[32] = {1, 2, 3};
    EVP_MAC *mac_alg = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX *ctx = EVP_MAC_CTX_new(mac_alg);
    // A writable array because the OSSL_PARAM constructor takes a non-const char pointer. The
    // parameter refers to this storage without copying it, so the array must live until
    // EVP_MAC_init has read it; the length 0 asks for the string's own length.
    char digest_name[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
                           OSSL_PARAM_construct_end()};
    // Sets the digest and the key ahead of the timed loop. The null key passed inside the loop
    // restarts the MAC with the key already held.
    EVP_MAC_init(ctx, key, sizeof(key), params);
    uint8_t mac[32];
    size_t len = 0;
    for (auto _ : state) {
        EVP_MAC_init(ctx, nullptr, 0, nullptr);  // same key again
        EVP_MAC_update(ctx, payload().data(), n);
        EVP_MAC_final(ctx, mac, &len, sizeof(mac));
        benchmark::DoNotOptimize(mac);
    }
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac_alg);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}

}  // namespace

// Each q8z benchmark and its direct counterpart are registered with the same three sizes so that
// their rows can be compared.
BENCHMARK(BM_StufferWriteRead)->Arg(16)->Arg(1024)->Arg(16384);
BENCHMARK(BM_PlainBufferWriteRead)->Arg(16)->Arg(1024)->Arg(16384);
BENCHMARK(BM_Q8zSha256)->Arg(16)->Arg(1024)->Arg(16384);
BENCHMARK(BM_EvpSha256)->Arg(16)->Arg(1024)->Arg(16384);
BENCHMARK(BM_Q8zHmacSha256)->Arg(16)->Arg(1024)->Arg(16384);
BENCHMARK(BM_EvpMacHmacSha256)->Arg(16)->Arg(1024)->Arg(16384);

BENCHMARK_MAIN();
