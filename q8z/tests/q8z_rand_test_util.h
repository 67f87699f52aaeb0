// Helpers of the randomness tests: scripted entropy sources fed through q8z_rand_set_callbacks,
// and OpenSSL's own CTR-DRBG as the independent oracle.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "tests/q8z_test_util.h"

namespace q8z_test {

// One call of an entropy callback: 's' seed or 'm' mix, and the bytes it handed out.
struct EntropyCall {
    char kind;
    Bytes bytes;
};

// While alive, the random module's seed and mix callbacks hand out a deterministic byte stream
// (or fail, or repeat one fixed mix value) and log every call. Restores the default callbacks
// when destroyed.
class ScriptedEntropy {
  public:
    explicit ScriptedEntropy(uint64_t stream_seed = 1);
    ~ScriptedEntropy();
    ScriptedEntropy(const ScriptedEntropy &) = delete;
    ScriptedEntropy &operator=(const ScriptedEntropy &) = delete;

    std::vector<EntropyCall> calls();
    void clear();
    void fail_seed(bool fail);
    void fail_mix(bool fail);
    // Every mix call hands out the same bytes (zeros), so that two generators in the same state
    // produce the same output.
    void constant_mix(bool constant);
    size_t count(char kind);
};

// OpenSSL's CTR-DRBG (no derivation function, prediction resistance on every request) over a
// TEST-RAND parent that hands out the entropy it is given.
class OracleDrbg {
  public:
    // cipher: "AES-128-CTR" or "AES-256-CTR".
    OracleDrbg(const std::string &cipher, const Bytes &entropy, const Bytes &personalization);
    ~OracleDrbg();
    OracleDrbg(const OracleDrbg &) = delete;
    OracleDrbg &operator=(const OracleDrbg &) = delete;
    Bytes generate(const Bytes &entropy, size_t n);

  private:
    void set_entropy(const Bytes &entropy);
    EVP_RAND_CTX *parent_ = nullptr;
    EVP_RAND_CTX *drbg_ = nullptr;
};

// The personalization strings of the two per-thread generators, with their zero byte.
inline Bytes public_personalization() { return Bytes{'q', '8', 'z', ' ', 'p', 'u', 'b', 'l', 'i', 'c', ' ', 'd', 'r', 'b', 'g', 0}; }
inline Bytes private_personalization() {
    return Bytes{'q', '8', 'z', ' ', 'p', 'r', 'i', 'v', 'a', 't', 'e', ' ', 'd', 'r', 'b', 'g', 0};
}

// Runs fn on a new thread (fresh per-thread generators) and waits for it.
template <class Fn>
void on_new_thread(Fn fn);

}  // namespace q8z_test

#include <thread>

template <class Fn>
void q8z_test::on_new_thread(Fn fn) {
    std::thread t(fn);
    t.join();
}
