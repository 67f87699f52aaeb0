// The KEM tests' random source: a byte stream fed by the test, handed out through the library's
// unit-test random callback, with a count of draws and an optional failing draw.
#pragma once

#include <cstdint>
#include <deque>
#include <nlohmann/json.hpp>
#include <string>

#include "pq-crypto/q8z_pq_random.h"
#include "tests/q8z_test_util.h"

namespace q8z_test {

struct ScriptedRandom {
    static std::deque<uint8_t> stream;
    static int draws;
    static int fail_at;  // the draw (0-based) that fails, or -1

    // Fails (Q8Z_ERR_RDRAND_FAILED) at the scripted draw or when the stream runs out.
    static int callback(void *out, uint32_t len);

    static void feed(const Bytes &b, int fail_draw = -1) {
        stream.assign(b.begin(), b.end());
        draws = 0;
        fail_at = fail_draw;
    }
};

// Bytes derived from a label with SHA-256 (libcrypto), for reproducible draws.
Bytes derive(const std::string &label, size_t n);

// Runs one of the independent Python models of this folder (kyber_model.py, bike_model.py) with
// the cases on its standard input and returns what it prints.
nlohmann::json run_model(const std::string &script, const nlohmann::json &cases);

}  // namespace q8z_test

// KEM tests run with the scripted random source installed and FIPS mode off; both are restored
// afterwards.
class KemTest : public Q8zTest {
  protected:
    void SetUp() override;
    void TearDown() override;
};
