// Helpers shared by the q8z unit tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "q8z/error.h"
#include "q8z/stuffer.h"

namespace q8z_test {

using Bytes = std::vector<uint8_t>;

Bytes from_hex(const std::string &hex);
std::string to_hex(const uint8_t *data, size_t len);
inline std::string to_hex(const Bytes &b) { return to_hex(b.data(), b.size()); }
inline Bytes bytes_of(const std::string &s) { return Bytes(s.begin(), s.end()); }
// A blob view over a vector's bytes.
inline q8z_blob blob_of(Bytes &b) {
    q8z_blob out{};
    EXPECT_EQ(q8z_blob_init(&out, b.data(), static_cast<uint32_t>(b.size())), 0);
    return out;
}

// One record of a "Key = value" vector file ('#' and '[' lines are skipped; keys keep their
// case). Records are separated by blank lines, or, when start_key is given, each record begins
// at a line with that key.
using VectorRecord = std::map<std::string, std::string>;
std::vector<VectorRecord> read_vector_file(const std::string &relative_path, const std::string &start_key = "");

// libcrypto's digest of that name (SHA256, SHA3-256, SHAKE-128, ...); out_len bytes, which for
// a fixed-length digest must be its length.
Bytes evp_hash(const std::string &name, const Bytes &in, size_t out_len);

// Runs a python3 snippet and returns its standard output without the trailing newline.
std::string run_python(const std::string &script);

// While alive, the q8z allocator fails the fail_at-th allocation from now (0 = the next one)
// with Q8Z_ERR_ALLOC; all others succeed. Restores the default allocator when destroyed.
class FailingAllocator {
  public:
    explicit FailingAllocator(int fail_at);
    ~FailingAllocator();
    FailingAllocator(const FailingAllocator &) = delete;
    FailingAllocator &operator=(const FailingAllocator &) = delete;
};

// Clears the thread's error code before a step whose failure code is checked.
inline void clear_errno() { q8z_errno = Q8Z_ERR_OK; }

// A stuffer view over a std::vector, all of its bytes written and ready to read.
struct TextStuffer {
    std::string text;
    q8z_stuffer s{};
    explicit TextStuffer(std::string t);
    TextStuffer(const TextStuffer &) = delete;
    TextStuffer &operator=(const TextStuffer &) = delete;
};

}  // namespace q8z_test

// Every test runs with the memory module initialised and FIPS mode off.
class Q8zTest : public ::testing::Test {
  protected:
    void SetUp() override;
};

#define EXPECT_Q8Z_OK(expr) EXPECT_EQ((expr), 0) << q8z_strerror_name(q8z_errno)
#define ASSERT_Q8Z_OK(expr) ASSERT_EQ((expr), 0) << q8z_strerror_name(q8z_errno)
#define EXPECT_Q8Z_FAIL(expr, code)                      \
    do {                                                 \
        q8z_test::clear_errno();                         \
        EXPECT_LT((expr), 0);                            \
        EXPECT_STREQ(q8z_strerror_name(q8z_errno), q8z_strerror_name(code)); \
    } while (0)
#define EXPECT_Q8Z_RESULT_FAIL(expr, code)               \
    do {                                                 \
        q8z_test::clear_errno();                         \
        EXPECT_TRUE(q8z_result_is_error(expr));          \
        EXPECT_STREQ(q8z_strerror_name(q8z_errno), q8z_strerror_name(code)); \
    } while (0)
#define EXPECT_Q8Z_NULL_FAIL(expr, code)                 \
    do {                                                 \
        q8z_test::clear_errno();                         \
        EXPECT_EQ((expr), nullptr);                      \
        EXPECT_STREQ(q8z_strerror_name(q8z_errno), q8z_strerror_name(code)); \
    } while (0)
