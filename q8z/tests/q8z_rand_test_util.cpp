/*
 * Feeds the random module a repeatable entropy stream and runs OpenSSL's CTR-DRBG on chosen
 * entropy for comparison. The callbacks take no context argument, so the stream state, the failure
 * switches and the call log are globals under one mutex, and every ScriptedEntropy object works on
 * that one state. A test can read the logged bytes through calls() and pass them to OracleDrbg.
 * The oracle loads entropy into its TEST-RAND parent before the DRBG is instantiated and before
 * each generate, because the DRBG draws from the parent during those calls.
 */
#include "tests/q8z_rand_test_util.h"

#include <openssl/core_names.h>
#include <openssl/err.h>

#include <stdexcept>

#include "q8z/random.h"

namespace q8z_test {

namespace {

std::mutex g_mutex;
uint64_t g_state = 0;
bool g_fail_seed = false;
bool g_fail_mix = false;
bool g_constant_mix = false;
std::vector<EntropyCall> g_calls;

// Advances state by a fixed odd step and returns a scrambled copy of it, so equal starting states
// give equal sequences.
uint64_t splitmix64(uint64_t &state) {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

int hand_out(char kind, void *data, uint32_t size) {
    std::lock_guard<std::mutex> lock(g_mutex);
    // A failing call returns before the stream moves and before anything is logged, so calls() and
    // count() show only calls that handed out bytes.
    if ((kind == 's' && g_fail_seed) || (kind == 'm' && g_fail_mix)) {
        return -1;
    }
    Bytes out(size);
    // A constant mix leaves the zeros in place and does not advance g_state, so the seed bytes
    // that follow do not depend on how many such mix calls came before.
    if (!(kind == 'm' && g_constant_mix)) {
        for (auto &b : out) {
            b = static_cast<uint8_t>(splitmix64(g_state));
        }
    }
    std::copy(out.begin(), out.end(), static_cast<uint8_t *>(data));
    g_calls.push_back({kind, out});
    return 0;
}

int scripted_init() { return 0; }
int scripted_cleanup() { return 0; }
int scripted_seed(void *data, uint32_t size) { return hand_out('s', data, size); }
int scripted_mix(void *data, uint32_t size) { return hand_out('m', data, size); }

}  // namespace

ScriptedEntropy::ScriptedEntropy(uint64_t stream_seed) {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_state = stream_seed;
        g_fail_seed = g_fail_mix = g_constant_mix = false;
        g_calls.clear();
    }
    // Called with g_mutex released: hand_out takes the same non-recursive mutex, so a callback run
    // from inside this call would otherwise deadlock.
    if (q8z_rand_set_callbacks(scripted_init, scripted_cleanup, scripted_seed, scripted_mix) != 0) {
        throw std::runtime_error("cannot install the scripted entropy");
    }
}

ScriptedEntropy::~ScriptedEntropy() {
    q8z_rand_set_callbacks(q8z_rand_init_impl, q8z_rand_cleanup_impl, q8z_rand_urandom_impl, q8z_rand_urandom_impl);
}

std::vector<EntropyCall> ScriptedEntropy::calls() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_calls;
}

void ScriptedEntropy::clear() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_calls.clear();
}

void ScriptedEntropy::fail_seed(bool fail) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_fail_seed = fail;
}

void ScriptedEntropy::fail_mix(bool fail) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_fail_mix = fail;
}

void ScriptedEntropy::constant_mix(bool constant) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_constant_mix = constant;
}

size_t ScriptedEntropy::count(char kind) {
    std::lock_guard<std::mutex> lock(g_mutex);
    size_t n = 0;
    for (const auto &c : g_calls) {
        n += c.kind == kind ? 1 : 0;
    }
    return n;
}

OracleDrbg::OracleDrbg(const std::string &cipher, const Bytes &entropy, const Bytes &personalization) {
    EVP_RAND *test_rand = EVP_RAND_fetch(nullptr, "TEST-RAND", nullptr);
    EVP_RAND *ctr = EVP_RAND_fetch(nullptr, "CTR-DRBG", nullptr);
    if (test_rand == nullptr || ctr == nullptr) {
        EVP_RAND_free(test_rand);
        EVP_RAND_free(ctr);
        throw std::runtime_error("OpenSSL has no TEST-RAND or CTR-DRBG");
    }
    parent_ = EVP_RAND_CTX_new(test_rand, nullptr);
    EVP_RAND_free(test_rand);
    // The parent has to offer at least the strength its child asks for; 256 covers both ciphers.
    unsigned strength = 256;
    OSSL_PARAM parent_params[] = {OSSL_PARAM_construct_uint(OSSL_RAND_PARAM_STRENGTH, &strength), OSSL_PARAM_END};
    if (parent_ == nullptr || EVP_RAND_CTX_set_params(parent_, parent_params) != 1 ||
        EVP_RAND_instantiate(parent_, strength, 0, nullptr, 0, nullptr) != 1) {
        EVP_RAND_free(ctr);
        throw std::runtime_error("TEST-RAND set-up failed");
    }
    drbg_ = EVP_RAND_CTX_new(ctr, parent_);
    EVP_RAND_free(ctr);
    // Without a derivation function the entropy must be exactly the key length plus one 16-byte
    // block: 32 bytes for AES-128-CTR, 48 for AES-256-CTR.
    int use_df = 0;
    std::string cipher_name = cipher;
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_DRBG_PARAM_CIPHER, cipher_name.data(), 0),
                           OSSL_PARAM_construct_int(OSSL_DRBG_PARAM_USE_DF, &use_df), OSSL_PARAM_END};
    if (drbg_ == nullptr || EVP_RAND_CTX_set_params(drbg_, params) != 1) {
        throw std::runtime_error("CTR-DRBG set-up failed");
    }
    set_entropy(entropy);
    const unsigned drbg_strength = cipher == "AES-256-CTR" ? 256 : 128;
    if (EVP_RAND_instantiate(drbg_, drbg_strength, 1, personalization.data(), personalization.size(), nullptr) != 1) {
        ERR_clear_error();
        throw std::runtime_error("CTR-DRBG instantiate failed");
    }
}

OracleDrbg::~OracleDrbg() {
    EVP_RAND_CTX_free(drbg_);
    EVP_RAND_CTX_free(parent_);
}

void OracleDrbg::set_entropy(const Bytes &entropy) {
    // The parameter constructor takes a non-const pointer, hence the local copy.
    Bytes copy = entropy;
    OSSL_PARAM p[] = {OSSL_PARAM_construct_octet_string(OSSL_RAND_PARAM_TEST_ENTROPY, copy.data(), copy.size()),
                      OSSL_PARAM_END};
    if (EVP_RAND_CTX_set_params(parent_, p) != 1) {
        throw std::runtime_error("TEST-RAND entropy");
    }
}

Bytes OracleDrbg::generate(const Bytes &entropy, size_t n) {
    set_entropy(entropy);
    Bytes out(n);
    // The argument 1 requests prediction resistance: the DRBG reseeds from the parent before
    // producing output, so the new entropy must already be set.
    if (EVP_RAND_generate(drbg_, out.data(), out.size(), 0, 1, nullptr, 0) != 1) {
        ERR_clear_error();
        throw std::runtime_error("CTR-DRBG generate failed");
    }
    return out;
}

}  // namespace q8z_test
