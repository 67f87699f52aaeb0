/*
 * Gives the unit tests hex conversion, vector-file parsing, libcrypto and Python as independent
 * references, an allocator that fails on demand, and the fixture set-up. The file, digest, Python
 * and allocator helpers throw std::runtime_error when they fail, so a broken environment is not
 * mistaken for a library result. The failing allocator swaps the library's memory callbacks and
 * keeps its countdown in one file-level variable, so two instances must not be alive at once.
 */
#include "tests/q8z_test_util.h"

#include <openssl/evp.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "q8z/hash.h"
#include "q8z/mem.h"
#include "utils/q8z_safety.h"

namespace q8z_test {

// Digits are taken in pairs, high nibble first, so "1fA0" gives 0x1F, 0xA0. A last unpaired digit
// is dropped.
Bytes from_hex(const std::string &hex) {
    Bytes out;
    auto nib = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        throw std::invalid_argument("bad hex");
    };
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(nib(hex[i]) << 4 | nib(hex[i + 1])));
    }
    return out;
}

std::string to_hex(const uint8_t *data, size_t len) {
    static const char *d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < len; ++i) {
        s.push_back(d[data[i] >> 4]);
        s.push_back(d[data[i] & 15]);
    }
    return s;
}

static std::string trim(const std::string &s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return "";
    const auto e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// cur holds the record being built until a separator completes it; an empty cur is not stored, so
// several blank lines in a row add nothing. A key repeated within a record overwrites its earlier
// value.
std::vector<VectorRecord> read_vector_file(const std::string &relative_path, const std::string &start_key) {
    const std::string path = std::string(Q8Z_VECTORS_DIR) + "/" + relative_path;
    std::ifstream in(path);
    if (!in) {
        throw std::runtime_error("cannot open vector file " + path);
    }
    std::vector<VectorRecord> records;
    VectorRecord cur;
    std::string line;
    while (std::getline(in, line)) {
        line = trim(line);
        if (line.empty()) {
            if (!start_key.empty()) continue;
            if (!cur.empty()) records.push_back(cur);
            cur.clear();
            continue;
        }
        if (line[0] == '#' || line[0] == '[') continue;
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = trim(line.substr(0, eq));
        // With start_key "Len", the lines Len, Msg, Len, Msg give two records: the second Len
        // stores the first pair, while the first finds cur empty.
        if (!start_key.empty() && key == start_key && !cur.empty()) {
            records.push_back(cur);
            cur.clear();
        }
        cur[key] = trim(line.substr(eq + 1));
    }
    if (!cur.empty()) records.push_back(cur);
    return records;
}

Bytes evp_hash(const std::string &name, const Bytes &in, size_t out_len) {
    std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> md(EVP_MD_fetch(nullptr, name.c_str(), nullptr), EVP_MD_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    Bytes out(out_len);
    unsigned int n = 0;
    const bool xof = md != nullptr && (EVP_MD_get_flags(md.get()) & EVP_MD_FLAG_XOF) != 0;
    // EVP_DigestFinal_ex writes the full digest whatever out_len is, so a fixed-length digest with
    // another out_len is refused before it could write past out. The null checks come first
    // because the size query needs a digest.
    if (md == nullptr || ctx == nullptr || EVP_DigestInit_ex(ctx.get(), md.get(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), in.data(), in.size()) != 1 ||
        (xof ? EVP_DigestFinalXOF(ctx.get(), out.data(), out_len)
             : (out_len == static_cast<size_t>(EVP_MD_get_size(md.get())) ? EVP_DigestFinal_ex(ctx.get(), out.data(), &n) : 0)) != 1) {
        throw std::runtime_error("evp_hash " + name);
    }
    return out;
}

std::string run_python(const std::string &script) {
    char tmpl[] = "/tmp/q8z_py_XXXXXX";
    const int fd = mkstemp(tmpl);
    if (fd < 0) throw std::runtime_error("mkstemp");
    FILE *f = fdopen(fd, "w");
    std::fputs(script.c_str(), f);
    std::fclose(f);
    const std::string cmd = std::string(Q8Z_PYTHON3) + " " + tmpl;
    FILE *p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while (p != nullptr && (n = std::fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    // The output has been read to its end, so the child is not stuck on a full pipe while pclose
    // waits.
    const int rc = p != nullptr ? pclose(p) : -1;
    std::remove(tmpl);
    if (rc != 0) throw std::runtime_error("python failed: " + script);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

namespace {
int g_fail_countdown = -1;
int no_op() { return 0; }
// With fail_at 2 the countdown goes 2, 1, 0 over two forwarded calls, the third call fails, and
// the reset to -1 lets later ones through.
int failing_malloc(void **ptr, uint32_t requested, uint32_t *allocated) {
    if (g_fail_countdown == 0) {
        g_fail_countdown = -1;
        *ptr = nullptr;
        q8z_error_raise(Q8Z_ERR_ALLOC, "Error encountered in test allocator");
        return -1;
    }
    if (g_fail_countdown > 0) {
        --g_fail_countdown;
    }
    return q8z_mem_malloc_no_mlock_impl(ptr, requested, allocated);
}
}  // namespace

FailingAllocator::FailingAllocator(int fail_at) {
    g_fail_countdown = fail_at;
    if (q8z_mem_cleanup() != 0 ||
        q8z_mem_set_callbacks(no_op, no_op, failing_malloc, q8z_mem_free_no_mlock_impl) != 0 || q8z_mem_init() != 0) {
        throw std::runtime_error("cannot install the failing allocator");
    }
}

FailingAllocator::~FailingAllocator() {
    g_fail_countdown = -1;
    q8z_mem_cleanup();
    q8z_mem_set_callbacks(q8z_mem_init_impl, q8z_mem_cleanup_impl, q8z_mem_malloc_no_mlock_impl,
                          q8z_mem_free_no_mlock_impl);
    q8z_mem_init();
}

// s points into text, and a short string's bytes can lie inside the object itself, so the struct
// must not be copied.
TextStuffer::TextStuffer(std::string t) : text(std::move(t)) {
    // text.data() stays put: the string is not modified while the view lives.
    if (q8z_stuffer_init_ro_from_string(&s, reinterpret_cast<uint8_t *>(text.data()),
                                        static_cast<uint32_t>(text.size())) != 0) {
        throw std::runtime_error("stuffer over text");
    }
}

}  // namespace q8z_test

void Q8zTest::SetUp() {
    q8z_fips_init();
    // Once memory is initialised this branch is skipped, so a test that turns unit-test mode off
    // must turn it on again.
    if (!q8z_mem_is_init()) {
        q8z_in_unit_test_set(true);
        ASSERT_EQ(q8z_mem_init(), 0);
    }
}
