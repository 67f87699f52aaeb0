// q8z randomness and record ciphers, each next to the same work done by libcrypto directly:
// random bytes (32 B, 1 KiB, 16 KiB) from the public generator and from OpenSSL's CTR-DRBG
// (AES-128, no derivation function, prediction resistance on every request); AES-128-GCM seal
// and open and AES-128-CBC encrypt and decrypt of 1 KiB and 16 KiB records through q8z_cipher and
// through EVP. After the runs it prints the q8z/libcrypto time ratio of each pair.
#include <benchmark/benchmark.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "q8z/cipher.h"
#include "q8z/hash.h"
#include "q8z/mem.h"
#include "q8z/random.h"

namespace {

// Each benchmark calls init_q8z first; its static lambda starts the library once, and later calls
// only test the stored result. Keys, generators and buffers are then set up outside the loop,
// which repeats one operation on the same memory. Q8zKey and EvpKey give both libraries the same
// key bytes, and the ciphers also share g_iv and g_aad, so the two sides of a pair do equal work.
// Both open benchmarks read records sealed by q8z. RatioReporter matches the times by name and
// size, and main prints them at the end.
void init_q8z() {
    static const bool done = [] {
        setenv("Q8Z_DONT_MLOCK", "1", 0);
        q8z_fips_init();
        return q8z_mem_init() == 0 && q8z_rand_init() == 0;
    }();
    if (!done) std::abort();
}

void BM_Random_Q8zPublic(benchmark::State &state) {
    init_q8z();
    std::vector<uint8_t> out(static_cast<size_t>(state.range(0)));
    q8z_blob b{};
    // The blob covers the whole vector and is set up once; each request fills it again in place.
    if (q8z_blob_init(&b, out.data(), static_cast<uint32_t>(out.size())) != 0) std::abort();
    for (auto _ : state) {
        if (!q8z_result_is_ok(q8z_get_public_random_data(&b))) std::abort();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Random_OpenSsl(benchmark::State &state) {
    init_q8z();
    EVP_RAND *ctr = EVP_RAND_fetch(nullptr, "CTR-DRBG", nullptr);
    EVP_RAND_CTX *drbg = EVP_RAND_CTX_new(ctr, nullptr);  // seeded from the operating system
    // The context holds its own reference to the algorithm, so the fetched one can go at once.
    EVP_RAND_free(ctr);
    int use_df = 0;
    char cipher[] = "AES-128-CTR";
    // The entries point at cipher and use_df, so both variables must live until the parameters
    // have been set.
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_DRBG_PARAM_CIPHER, cipher, 0),
                           OSSL_PARAM_construct_int(OSSL_DRBG_PARAM_USE_DF, &use_df), OSSL_PARAM_END};
    // The cipher and the derivation-function choice must be in place before the generator is
    // instantiated. The arguments 128 and 1 ask for 128-bit strength and prediction resistance.
    if (drbg == nullptr || EVP_RAND_CTX_set_params(drbg, params) != 1 ||
        EVP_RAND_instantiate(drbg, 128, 1, nullptr, 0, nullptr) != 1) {
        std::abort();
    }
    std::vector<uint8_t> out(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        // The 1 after the strength requests prediction resistance, which makes the generator
        // reseed before it produces the output.
        if (EVP_RAND_generate(drbg, out.data(), out.size(), 128, 1, nullptr, 0) != 1) std::abort();
        benchmark::DoNotOptimize(out.data());
    }
    EVP_RAND_CTX_free(drbg);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// One direction of a record cipher, keyed once, as the record layer keeps it.
struct Q8zKey {
    q8z_session_key k{};
    // Only a reference, used again in the destructor, so the cipher must outlive this object. The
    // ones passed in here are library globals.
    const q8z_cipher &c;
    Q8zKey(const q8z_cipher &cipher, bool encrypt) : c(cipher) {
        // The length comes from the cipher. For AES-128 it is 16 bytes of 0x42, the same key that
        // EvpKey uses.
        std::vector<uint8_t> key(c.key_material_size, 0x42);
        q8z_blob kb{};
        q8z_blob_init(&kb, key.data(), static_cast<uint32_t>(key.size()));
        // The order matters: allocate the key's storage, initialise it for this cipher, then load
        // the key for one direction. An object made for sealing cannot serve for opening, so
        // callers state the direction.
        if (q8z_session_key_alloc(&k) != 0 || c.init(&k) != 0 ||
            (encrypt ? c.set_encryption_key(&k, &kb) : c.set_decryption_key(&k, &kb)) != 0) {
            std::abort();
        }
    }
    ~Q8zKey() {
        // Undoes the constructor in reverse: first the cipher's own state, then the storage that
        // holds it.
        c.destroy_key(&k);
        q8z_session_key_free(&k);
    }
};

struct EvpKey {
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    EvpKey(const EVP_CIPHER *cipher, bool encrypt) {
        const std::vector<uint8_t> key(16, 0x42);
        // Only the key is loaded here; the IV is null and is supplied on each pass. The key
        // expansion therefore stays outside the timed loop.
        if (EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), nullptr, encrypt ? 1 : 0) != 1) std::abort();
        // Matters for CBC: with padding on, encryption would add a block and decryption would hold
        // back the last one until a final call. It makes no difference to GCM.
        EVP_CIPHER_CTX_set_padding(ctx, 0);
    }
    ~EvpKey() { EVP_CIPHER_CTX_free(ctx); }
};

// GCM takes the first 12 bytes of the IV and CBC all 16. The 13 bytes of additional data match the
// length TLS 1.2 uses: an 8-byte sequence number, type, version and length.
std::vector<uint8_t> g_iv(16, 0x07), g_aad(13, 0x17);

// The result points into v and owns nothing, so v must outlive it and must not be resized
// meanwhile. n may be smaller than the vector but not larger.
q8z_blob view(std::vector<uint8_t> &v, size_t n) {
    q8z_blob b{};
    q8z_blob_init(&b, v.data(), static_cast<uint32_t>(n));
    return b;
}

// A sealed 1 or 16 KiB record (plaintext plus tag) for the open benchmarks.
std::vector<uint8_t> sealed_gcm_record(size_t n) {
    Q8zKey enc(q8z_aes128_gcm, true);
    std::vector<uint8_t> rec(n + 16, 0x5A);
    // r covers the plaintext and the 16 bytes for the tag, 1040 bytes for a 1 KiB record. Passing
    // it as both input and output seals in place.
    q8z_blob iv = view(g_iv, 12), aad = view(g_aad, 13), r = view(rec, rec.size());
    if (q8z_aes128_gcm.io.aead.encrypt(&enc.k, &iv, &aad, &r, &r) != 0) std::abort();
    return rec;
}

void BM_GcmSeal_Q8z(benchmark::State &state) {
    init_q8z();
    Q8zKey key(q8z_aes128_gcm, true);
    const size_t n = static_cast<size_t>(state.range(0));
    std::vector<uint8_t> rec(n + 16, 0x5A);
    q8z_blob iv = view(g_iv, 12), aad = view(g_aad, 13), r = view(rec, rec.size());
    for (auto _ : state) {
        // Each pass encrypts the output of the one before. The contents change, but the amount of
        // work depends on the length alone.
        if (q8z_aes128_gcm.io.aead.encrypt(&key.k, &iv, &aad, &r, &r) != 0) std::abort();
        benchmark::DoNotOptimize(rec.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_GcmSeal_Evp(benchmark::State &state) {
    init_q8z();
    EvpKey key(EVP_aes_128_gcm(), true);
    const int n = static_cast<int>(state.range(0));
    std::vector<uint8_t> rec(static_cast<size_t>(n) + 16, 0x5A);
    for (auto _ : state) {
        int len = 0;
        // With null cipher and key the context keeps the loaded key and only takes the IV,
        // starting a new message. Additional data goes in through a null output pointer and must
        // come before the plaintext. The final call writes no bytes for GCM but completes the tag,
        // which can be read only after it.
        if (EVP_EncryptInit_ex(key.ctx, nullptr, nullptr, nullptr, g_iv.data()) != 1 ||
            EVP_EncryptUpdate(key.ctx, nullptr, &len, g_aad.data(), 13) != 1 ||
            EVP_EncryptUpdate(key.ctx, rec.data(), &len, rec.data(), n) != 1 ||
            EVP_EncryptFinal_ex(key.ctx, rec.data() + n, &len) != 1 ||
            EVP_CIPHER_CTX_ctrl(key.ctx, EVP_CTRL_AEAD_GET_TAG, 16, rec.data() + n) != 1) {
            std::abort();
        }
        benchmark::DoNotOptimize(rec.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_GcmOpen_Q8z(benchmark::State &state) {
    init_q8z();
    Q8zKey key(q8z_aes128_gcm, false);
    const std::vector<uint8_t> sealed = sealed_gcm_record(static_cast<size_t>(state.range(0)));
    // The output goes to a separate buffer because the sealed record has to survive. Opening in
    // place would overwrite the ciphertext, and the tag check would fail on the second pass.
    std::vector<uint8_t> rec = sealed, out(sealed.size());
    q8z_blob iv = view(g_iv, 12), aad = view(g_aad, 13), r = view(rec, rec.size()), o = view(out, out.size());
    for (auto _ : state) {
        if (q8z_aes128_gcm.io.aead.decrypt(&key.k, &iv, &aad, &r, &o) != 0) std::abort();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_GcmOpen_Evp(benchmark::State &state) {
    init_q8z();
    EvpKey key(EVP_aes_128_gcm(), false);
    const int n = static_cast<int>(state.range(0));
    std::vector<uint8_t> rec = sealed_gcm_record(static_cast<size_t>(n)), out(rec.size());
    for (auto _ : state) {
        int len = 0;
        // The expected tag, the last 16 bytes of the record, must be set before the final call,
        // which does the comparison and fails on a mismatch. As the record was sealed through q8z,
        // a pass also shows that both libraries agree on its layout.
        if (EVP_DecryptInit_ex(key.ctx, nullptr, nullptr, nullptr, g_iv.data()) != 1 ||
            EVP_CIPHER_CTX_ctrl(key.ctx, EVP_CTRL_AEAD_SET_TAG, 16, rec.data() + n) != 1 ||
            EVP_DecryptUpdate(key.ctx, nullptr, &len, g_aad.data(), 13) != 1 ||
            EVP_DecryptUpdate(key.ctx, out.data(), &len, rec.data(), n) != 1 ||
            EVP_DecryptFinal_ex(key.ctx, out.data() + n, &len) != 1) {
            std::abort();
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// The direction is a template argument, so one body serves both directions and the choice is fixed
// at compile time.
template <bool Encrypt>
void BM_Cbc_Q8z(benchmark::State &state) {
    init_q8z();
    Q8zKey key(q8z_aes128, Encrypt);
    std::vector<uint8_t> rec(static_cast<size_t>(state.range(0)), 0x5A);
    q8z_blob iv = view(g_iv, 16), r = view(rec, rec.size());
    for (auto _ : state) {
        // Works in place on whatever the buffer holds. Decryption needs no real ciphertext, since
        // CBC without padding accepts any whole number of blocks.
        const int rc = Encrypt ? q8z_aes128.io.cbc.encrypt(&key.k, &iv, &r, &r) : q8z_aes128.io.cbc.decrypt(&key.k, &iv, &r, &r);
        if (rc != 0) std::abort();
        benchmark::DoNotOptimize(rec.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

template <bool Encrypt>
void BM_Cbc_Evp(benchmark::State &state) {
    init_q8z();
    EvpKey key(EVP_aes_128_cbc(), Encrypt);
    const int n = static_cast<int>(state.range(0));
    std::vector<uint8_t> rec(static_cast<size_t>(n), 0x5A);
    for (auto _ : state) {
        int len = 0;
        // Setting the IV again starts a new chain on each pass; otherwise it would go on from the
        // last block. No final call is needed: padding is off and both sizes are multiples of 16,
        // so the update writes all n bytes.
        if (EVP_CipherInit_ex(key.ctx, nullptr, nullptr, nullptr, g_iv.data(), Encrypt ? 1 : 0) != 1 ||
            EVP_CipherUpdate(key.ctx, rec.data(), &len, rec.data(), n) != 1) {
            std::abort();
        }
        benchmark::DoNotOptimize(rec.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// Plain wrappers give the names the reporter looks for, such as BM_CbcEncrypt_Q8z, which a
// template instance would not have.
void BM_CbcEncrypt_Q8z(benchmark::State &state) { BM_Cbc_Q8z<true>(state); }
void BM_CbcEncrypt_Evp(benchmark::State &state) { BM_Cbc_Evp<true>(state); }
void BM_CbcDecrypt_Q8z(benchmark::State &state) { BM_Cbc_Q8z<false>(state); }
void BM_CbcDecrypt_Evp(benchmark::State &state) { BM_Cbc_Evp<false>(state); }

// Each Arg is read through state.range(0) and added to the name, as in BM_Random_Q8zPublic/1024.
// The partner below needs the same sizes to be matched.
BENCHMARK(BM_Random_Q8zPublic)->Arg(32)->Arg(1024)->Arg(16384);
BENCHMARK(BM_Random_OpenSsl)->Arg(32)->Arg(1024)->Arg(16384);
BENCHMARK(BM_GcmSeal_Q8z)->Arg(1024)->Arg(16384);
BENCHMARK(BM_GcmSeal_Evp)->Arg(1024)->Arg(16384);
BENCHMARK(BM_GcmOpen_Q8z)->Arg(1024)->Arg(16384);
BENCHMARK(BM_GcmOpen_Evp)->Arg(1024)->Arg(16384);
BENCHMARK(BM_CbcEncrypt_Q8z)->Arg(1024)->Arg(16384);
BENCHMARK(BM_CbcEncrypt_Evp)->Arg(1024)->Arg(16384);
BENCHMARK(BM_CbcDecrypt_Q8z)->Arg(1024)->Arg(16384);
BENCHMARK(BM_CbcDecrypt_Evp)->Arg(1024)->Arg(16384);

// Keeps the time per iteration of each run to print the q8z/libcrypto ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &r : runs) {
            // Keeps single runs only, without aggregates or failures. If a run is repeated under
            // the same name, the last time replaces the earlier one.
            if (r.run_type == Run::RT_Iteration && !r.error_occurred) {
                times_[r.benchmark_name()] = r.GetAdjustedCPUTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void PrintRatios() const {
        std::printf("\n%-22s %8s %14s %14s %8s\n", "pair", "bytes", "q8z ns", "libcrypto ns", "ratio");
        for (const auto &[name, q8z_time] : times_) {
            const auto at = name.find("_Q8z");
            if (at == std::string::npos) continue;
            std::string other = name;
            // Swaps the part from _Q8z up to the slash and keeps the size. BM_GcmSeal_Q8z/1024
            // becomes BM_GcmSeal_Evp/1024. In BM_Random_Q8zPublic/1024 at is 9 and 10 characters
            // are replaced, giving BM_Random_OpenSsl/1024. The rfind is limited to positions up to
            // at, so it equals at only when _Q8zPublic starts right there.
            other.replace(at, name.find('/', at) - at, name.rfind("_Q8zPublic", at) == at ? "_OpenSsl" : "_Evp");
            const auto it = times_.find(other);
            // Skips a pair whose partner did not run, for instance because of a filter, and avoids
            // dividing by zero.
            if (it == times_.end() || it->second == 0) continue;
            const std::string pair = name.substr(3, at - 3);
            std::printf("%-22s %8s %14.0f %14.0f %8.2f\n", pair.c_str(), name.substr(name.find('/') + 1).c_str(), q8z_time,
                        it->second, q8z_time / it->second);
        }
        std::printf("\nThe generator mixes fresh entropy (RDRAND, or a /dev/urandom read) into every request of at\n"
                    "most 8192 bytes, as OpenSSL's generator with prediction resistance reseeds on every request: the\n"
                    "random ratios measure those entropy sources more than the generators. Mix source here: %s.\n",
                    q8z_cpu_supports_rdrand() ? "RDRAND" : "/dev/urandom");
    }

  private:
    // Sorted as text, so for one operation the sizes print as 1024, 16384, 32.
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    // The calling thread's generator state goes before the shared state.
    q8z_rand_cleanup_thread();
    q8z_rand_cleanup();
    return 0;
}
