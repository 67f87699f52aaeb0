/*
 * Feeds KEM tests reproducible random bytes and passes their cases to a Python model. A test loads
 * bytes, often made by derive, into the static stream; the library then draws them in order
 * through the callback that SetUp installs. The stream and counters are shared by the whole
 * process, so SetUp clears them before each test.
 */
#include "tests/pq/kem_test_util.h"

#include <unistd.h>

#include <cstdio>
#include <stdexcept>

#include "q8z/hash.h"

namespace q8z_test {

std::deque<uint8_t> ScriptedRandom::stream;
int ScriptedRandom::draws = 0;
int ScriptedRandom::fail_at = -1;

int ScriptedRandom::callback(void *out, uint32_t len) {
    auto *buf = static_cast<uint8_t *>(out);
    // A failing draw is counted too, yet takes no bytes from the stream and leaves the output
    // unwritten.
    const int draw = draws++;
    if (draw == fail_at || stream.size() < len) {
        q8z_error_raise(Q8Z_ERR_RDRAND_FAILED, "Error encountered in the scripted random source");
        return -1;
    }
    for (uint32_t i = 0; i < len; ++i) {
        buf[i] = stream.front();
        stream.pop_front();
    }
    return 0;
}

Bytes derive(const std::string &label, size_t n) {
    Bytes out;
    // Hashes "label#0", "label#1" and so on: 96 bytes take three blocks, while 2 bytes are the
    // start of block 0.
    for (uint32_t block = 0; out.size() < n; ++block) {
        const std::string in = label + "#" + std::to_string(block);
        const Bytes md = evp_hash("SHA256", Bytes(in.begin(), in.end()), 32);
        out.insert(out.end(), md.begin(), md.end());
    }
    out.resize(n);
    return out;
}

nlohmann::json run_model(const std::string &script, const nlohmann::json &cases) {
    // A writable array, because mkstemp replaces the X's in place.
    char path[] = "/tmp/q8z_pq_cases_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) throw std::runtime_error("mkstemp");
    const std::string text = cases.dump();
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    if (!written) {
        std::remove(path);
        throw std::runtime_error("write");
    }
    std::string out;
    try {
        out = run_python(std::string("import runpy, sys\nsys.stdin = open('") + path + "')\nrunpy.run_path('" +
                         Q8Z_PQ_MODEL_DIR + "/" + script + "', run_name='__main__')\n");
    } catch (...) {
        std::remove(path);
        throw;
    }
    std::remove(path);
    return nlohmann::json::parse(out);
}

}  // namespace q8z_test

void KemTest::SetUp() {
    Q8zTest::SetUp();
    q8z_test::ScriptedRandom::feed({});
    ASSERT_EQ(q8z_set_rand_bytes_callback_for_testing(q8z_test::ScriptedRandom::callback), 0);
}

void KemTest::TearDown() {
    // EXPECT rather than ASSERT, so FIPS mode is still reset if this fails.
    EXPECT_EQ(q8z_set_rand_bytes_callback_for_testing(q8z_get_random_bytes_default), 0);
    EXPECT_EQ(q8z_fips_mode_set_for_testing(false), 0);
}
