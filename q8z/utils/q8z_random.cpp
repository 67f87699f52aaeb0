// Randomness: per-thread public and private CTR-DRBGs, lazily seeded and re-seeded after fork,
// over replaceable entropy sources (/dev/urandom; RDRAND for the per-request mix when present).
#include "q8z/random.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include "internal/macros.h"
#include "q8z/mem.h"
#include "utils/q8z_safety.h"
#include "q8z/stuffer.h"
#include "utils/q8z_cpu.h"
#include "utils/q8z_random_internal.h"

namespace {

// Serves random bytes from two generators per thread, so that output drawn for public use comes
// from a different state than secrets. A request enters get_random_data, which first lets
// q8z_defend_if_forked check a mark and seed the generators if it is 0, then fills the blob slice
// by slice. Entropy is fetched through the seed and mix callbacks, which q8z_rand_set_callbacks
// can replace. q8z_rand_init has to run first: it opens the entropy source, creates the page
// holding the mark, registers the fork handler, seeds the calling thread and installs the
// libcrypto engine.
constexpr uint32_t kRdrandAttempts = 10;
// The largest tv_nsec that nanosleep accepts; 1000000000 would be rejected as invalid.
constexpr long kMaxBackoffNanos = 999999999;

// Personalization strings, passed with their terminating zero byte.
constexpr char kPublicPersonalization[] = "q8z public drbg";
constexpr char kPrivatePersonalization[] = "q8z private drbg";
// The sizes count the terminator, 15 + 1 and 16 + 1 characters. Changing a string's length, and
// with it what the generators are fed, stops the build here.
static_assert(sizeof(kPublicPersonalization) == 16 && sizeof(kPrivatePersonalization) == 17);

// Process-wide state: written by q8z_rand_init and q8z_rand_cleanup only.
int entropy_fd = -1;
q8z_rand_init_callback rand_init_cb = q8z_rand_init_impl;
q8z_rand_cleanup_callback rand_cleanup_cb = q8z_rand_cleanup_impl;
q8z_rand_seed_callback rand_seed_cb = q8z_rand_urandom_impl;
q8z_rand_mix_callback rand_mix_cb = q8z_rand_urandom_impl;
bool fork_handler_registered = false;

// The first int of this page is 1 while the generators of the threads that point at it are
// seeded and no fork has happened since; the child-after-fork handler sets it to 0.
int *zeroed_when_forked_page = nullptr;
// Where a thread's pointer leads before its first seeding, so the check needs no null test. Only 0
// is ever stored here: the 1 is written after the pointer has moved to the shared page.
int zero = 0;

// The mark is shared by every seeded thread: accessed atomically.
int mark_load(int *mark) { return std::atomic_ref<int>(*mark).load(std::memory_order_relaxed); }
// Relaxed order is enough, because no other data is published through the mark: each thread uses
// it only to decide about its own generators.
void mark_store(int *mark, int value) { std::atomic_ref<int>(*mark).store(value, std::memory_order_relaxed); }

// The calling thread's generators. A thread's generators are wiped when the thread ends, so no
// key schedule outlives its thread.
struct per_thread_rand {
    q8z_drbg public_drbg{};
    q8z_drbg private_drbg{};
    // Starts at the constant 0 mark, so a new thread seeds itself on its first request even when
    // the shared page already reads 1.
    int *zero_if_forked_ptr = &zero;

    per_thread_rand() = default;
    per_thread_rand(const per_thread_rand &) = delete;
    per_thread_rand &operator=(const per_thread_rand &) = delete;
    ~per_thread_rand() {
        q8z_drbg_wipe(&private_drbg);
        q8z_drbg_wipe(&public_drbg);
    }
};

thread_local per_thread_rand t_rand;

// Runs in the child, on the thread that called fork, the only one that exists there. If that
// thread was seeded, this clears the shared page in the child's copy of memory, and the parent's
// mark stays 1; if not, it stores 0 over 0.
void q8z_on_fork() { mark_store(t_rand.zero_if_forked_ptr, 0); }

int instantiate(q8z_drbg *drbg, const char *personalization, uint32_t size) {
    q8z_blob ps{};
    Q8Z_GUARD(q8z_blob_init(&ps, reinterpret_cast<uint8_t *>(const_cast<char *>(personalization)), size));
    Q8Z_GUARD(q8z_drbg_instantiate(drbg, &ps, Q8Z_AES_128_CTR_NO_DF_PR));
    return 0;
}

// Seeds the calling thread's generators on its first request and on its first request after a
// fork, so that a child never continues its parent's generator state.
q8z_result q8z_defend_if_forked() {
    per_thread_rand &t = t_rand;
    if (mark_load(t.zero_if_forked_ptr) != 0) {
        return Q8Z_OK_RESULT;
    }
    // The page exists only after q8z_rand_init has created it, so a request made earlier fails
    // here rather than running on an unseeded generator.
    Q8Z_ENSURE(zeroed_when_forked_page != nullptr, Q8Z_ERR_RANDOM_UNINITIALIZED);
    // Whatever state the generators hold, possibly inherited from the parent, is wiped before new
    // state is built.
    Q8Z_GUARD(q8z_rand_cleanup_thread());
    Q8Z_GUARD(instantiate(&t.public_drbg, kPublicPersonalization, sizeof(kPublicPersonalization)));
    Q8Z_GUARD(instantiate(&t.private_drbg, kPrivatePersonalization, sizeof(kPrivatePersonalization)));
    // Pointer and mark are set last: when an instantiate above fails, the call returns before
    // them, so half-finished seeding is never marked as done by this thread.
    t.zero_if_forked_ptr = zeroed_when_forked_page;
    mark_store(t.zero_if_forked_ptr, 1);
    return Q8Z_OK_RESULT;
}

// The generator takes at most Q8Z_DRBG_GENERATE_LIMIT bytes per call, so a request of twice the
// limit plus one byte is served in three slices. If a later slice fails, the earlier ones are
// already filled, and the caller must not use the blob.
q8z_result get_random_data(q8z_drbg *drbg, q8z_blob *blob) {
    Q8Z_GUARD(q8z_defend_if_forked());
    Q8Z_GUARD(q8z_blob_validate(blob));
    for (uint32_t offset = 0; offset < blob->size;) {
        const uint32_t remaining = blob->size - offset;
        const uint32_t n = remaining < Q8Z_DRBG_GENERATE_LIMIT ? remaining : Q8Z_DRBG_GENERATE_LIMIT;
        q8z_blob slice{};
        Q8Z_GUARD(q8z_blob_slice(blob, &slice, offset, n));
        Q8Z_GUARD(q8z_drbg_generate(drbg, &slice));
        offset += n;
    }
    return Q8Z_OK_RESULT;
}

}  // namespace

extern "C" {

// Takes effect immediately. The checks precede the stores, so a null argument changes nothing.
// q8z_rand_cleanup puts the defaults back, so custom callbacks must be set again before the next
// q8z_rand_init.
int q8z_rand_set_callbacks(q8z_rand_init_callback rand_init_callback, q8z_rand_cleanup_callback rand_cleanup_callback,
                           q8z_rand_seed_callback rand_seed_callback, q8z_rand_mix_callback rand_mix_callback) {
    Q8Z_ENSURE_REF(rand_init_callback);
    Q8Z_ENSURE_REF(rand_cleanup_callback);
    Q8Z_ENSURE_REF(rand_seed_callback);
    Q8Z_ENSURE_REF(rand_mix_callback);
    rand_init_cb = rand_init_callback;
    rand_cleanup_cb = rand_cleanup_callback;
    rand_seed_cb = rand_seed_callback;
    rand_mix_cb = rand_mix_callback;
    return 0;
}

q8z_result q8z_get_seed_entropy(q8z_blob *blob) {
    Q8Z_ENSURE_REF(blob);
    Q8Z_GUARD(rand_seed_cb(blob->data, blob->size));
    return Q8Z_OK_RESULT;
}

q8z_result q8z_get_mix_entropy(q8z_blob *blob) {
    Q8Z_ENSURE_REF(blob);
    Q8Z_GUARD(rand_mix_cb(blob->data, blob->size));
    return Q8Z_OK_RESULT;
}

q8z_result q8z_get_public_random_data(q8z_blob *blob) { return get_random_data(&t_rand.public_drbg, blob); }

q8z_result q8z_get_private_random_data(q8z_blob *blob) { return get_random_data(&t_rand.private_drbg, blob); }

// Gives a uniform value from 0 to bound - 1. For bound 10, UINT64_MAX % 10 is 5, so the limit is
// UINT64_MAX - 5 and the few draws at or above it are repeated; plain reduction would favour the
// residues 0 to 5. At least half of the draws are accepted for any bound, so the loop is short.
int q8z_public_random(int64_t bound, uint64_t *output) {
    Q8Z_ENSURE(bound > 0, Q8Z_ERR_SAFETY);
    Q8Z_ENSURE_REF(output);
    const uint64_t ubound = static_cast<uint64_t>(bound);
    // Values at or above the last whole multiple of bound are redrawn, so every residue is
    // equally likely.
    const uint64_t limit = UINT64_MAX - (UINT64_MAX % ubound);
    while (true) {
        uint8_t bytes[sizeof(uint64_t)];
        q8z_blob blob{};
        Q8Z_GUARD(q8z_blob_init(&blob, bytes, sizeof(bytes)));
        Q8Z_GUARD(q8z_get_public_random_data(&blob));
        uint64_t r = 0;
        std::memcpy(&r, bytes, sizeof(r));
        if (r < limit) {
            *output = r % ubound;
            return 0;
        }
    }
}

// Counts for the calling thread's generator alone; other threads have their own.
int q8z_get_public_random_bytes_used(uint64_t *bytes_used) { return q8z_drbg_bytes_used(&t_rand.public_drbg, bytes_used); }

int q8z_get_private_random_bytes_used(uint64_t *bytes_used) {
    return q8z_drbg_bytes_used(&t_rand.private_drbg, bytes_used);
}

int q8z_rand_init_impl(void) {
    // A second initialisation keeps the descriptor it already has.
    while (entropy_fd == -1) {
        entropy_fd = open("/dev/urandom", O_RDONLY);
        if (entropy_fd == -1 && errno != EINTR) {
            Q8Z_BAIL(Q8Z_ERR_OPEN_RANDOM);
        }
    }
    // Replaces only the mix source. Seeds still come from the seed callback, so the processor's
    // generator is not the sole origin of a generator's state.
    if (q8z_cpu_supports_rdrand()) {
        rand_mix_cb = q8z_rand_rdrand_impl;
    }
    return 0;
}

int q8z_rand_cleanup_impl(void) {
    Q8Z_ENSURE(entropy_fd != -1, Q8Z_ERR_NOT_INITIALIZED);
    if (close(entropy_fd) != 0) {
        return -1;
    }
    entropy_fd = -1;
    return 0;
}

// Returns only once the buffer is full: short reads continue where they stopped, and failed ones
// are retried without limit. The descriptor must have been opened by q8z_rand_init_impl.
int q8z_rand_urandom_impl(void *ptr, uint32_t size) {
    Q8Z_ENSURE(entropy_fd != -1, Q8Z_ERR_NOT_INITIALIZED);
    if (size > 0) {
        Q8Z_ENSURE_REF(ptr);
    }
    auto *data = static_cast<uint8_t *>(ptr);
    uint32_t remaining = size;
    long backoff = 1;
    while (remaining > 0) {
        // A read that returns 0 leaves errno alone; a stale EINTR would then pass for an
        // interruption and skip the pause below.
        errno = 0;
        const ssize_t r = read(entropy_fd, data, remaining);
        if (r > 0) {
            data += r;
            remaining -= static_cast<uint32_t>(r);
            continue;
        }
        if (errno == EINTR) {
            continue;
        }
        // The source never gives up: back off (10 ns, 100 ns, ... up to just under a second).
        backoff = backoff * 10 > kMaxBackoffNanos ? kMaxBackoffNanos : backoff * 10;
        timespec request{0, backoff};
        timespec rest{};
        // An interrupted sleep resumes with the time left, so frequent signals do not cut the
        // pause short.
        while (nanosleep(&request, &rest) != 0 && errno == EINTR) {
            request = rest;
        }
    }
    return 0;
}

int q8z_rand_rdrand_impl(void *data, uint32_t size) {
    q8z_blob out{};
    Q8Z_GUARD(q8z_blob_init(&out, static_cast<uint8_t *>(data), size));
    if (size > 0) {
        Q8Z_ENSURE_REF(data);
    }
    q8z_stuffer stuffer{};
    Q8Z_GUARD(q8z_stuffer_init(&stuffer, &out));
    int rc = 0;
    uint64_t value = 0;
    uint8_t bytes[sizeof(uint64_t)];
    // Writes eight bytes per round and cuts the last one to fit: 20 bytes take 8, 8 and 4.
    while (rc == 0 && q8z_stuffer_space_remaining(&stuffer) > 0) {
        bool good = false;
        for (uint32_t attempt = 0; attempt < kRdrandAttempts && !good; ++attempt) {
            // All zeros and all ones are refused even when the instruction reports success, since
            // a faulty unit can return them constantly. The attempts are limited per value, so
            // broken hardware ends in an error, not an endless loop.
            good = q8z_rdrand_instruction(&value) && value != 0 && value != UINT64_MAX;
        }
        if (!good) {
            q8z_error_raise(Q8Z_ERR_RDRAND_FAILED, Q8Z_SITE);
            rc = -1;
            break;
        }
        for (size_t i = 0; i < sizeof(bytes); ++i) {
            bytes[i] = static_cast<uint8_t>(value >> (8 * i));
        }
        const uint32_t space = q8z_stuffer_space_remaining(&stuffer);
        rc = q8z_stuffer_write_bytes(&stuffer, bytes, space < sizeof(bytes) ? space : sizeof(bytes));
    }
    // Reached on failure too, which is why the loop records rc and breaks instead of returning:
    // the last random value must not stay on the stack.
    OPENSSL_cleanse(&value, sizeof(value));
    OPENSSL_cleanse(bytes, sizeof(bytes));
    return rc;
}

// Feature bit 30 of ECX in CPUID leaf 1. A processor where the leaf cannot be read counts as
// having no RDRAND.
bool q8z_cpu_supports_rdrand(void) {
    uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!q8z_get_cpuid_count(1, 0, &eax, &ebx, &ecx, &edx)) {
        return false;
    }
    return ((ecx >> 30) & 1u) != 0;
}

int q8z_rand_init(void) {
    if (rand_init_cb() < 0) {
        return -1;
    }
    // One page, allocated once per process and kept: seeded threads point at it.
    if (zeroed_when_forked_page == nullptr) {
        uint32_t page = q8z_mem_get_page_size();
        // The memory module's page size can be unusable here, and posix_memalign needs a valid
        // alignment; the system is then asked directly, with 4096 as the last resort.
        if (page < sizeof(int)) {
            const long sys = sysconf(_SC_PAGESIZE);
            page = sys > 0 ? static_cast<uint32_t>(sys) : 4096;
        }
        void *p = nullptr;
        Q8Z_ENSURE(posix_memalign(&p, page, page) == 0 && p != nullptr, Q8Z_ERR_OPEN_RANDOM);
        std::memset(p, 0, page);
        zeroed_when_forked_page = static_cast<int *>(p);
    }
    // Forces the calling thread to seed again below, from the callbacks now in place, even if it
    // was seeded by an earlier initialisation.
    mark_store(t_rand.zero_if_forked_ptr, 0);
    // A fork handler cannot be unregistered, so repeated initialisation must not add another.
    if (!fork_handler_registered) {
        Q8Z_ENSURE(pthread_atfork(nullptr, nullptr, q8z_on_fork) == 0, Q8Z_ERR_OPEN_RANDOM);
        fork_handler_registered = true;
    }
    // Seeding comes before the engine is installed, so the thread's private generator is ready
    // when libcrypto's requests start arriving.
    Q8Z_GUARD(q8z_defend_if_forked());
    Q8Z_GUARD(q8z_rand_engine_install());
    return 0;
}

// A failing cleanup callback ends the call early, with the engine and the callbacks still in
// place. The shared page is kept, since seeded threads still point at it.
int q8z_rand_cleanup(void) {
    if (rand_cleanup_cb() < 0) {
        return -1;
    }
    q8z_rand_engine_release();
    rand_init_cb = q8z_rand_init_impl;
    rand_cleanup_cb = q8z_rand_cleanup_impl;
    rand_seed_cb = q8z_rand_urandom_impl;
    rand_mix_cb = q8z_rand_urandom_impl;
    return 0;
}

q8z_result q8z_rand_cleanup_thread(void) {
    Q8Z_GUARD(q8z_drbg_wipe(&t_rand.private_drbg));
    Q8Z_GUARD(q8z_drbg_wipe(&t_rand.public_drbg));
    return Q8Z_OK_RESULT;
}

// Replaces the calling thread's generator only. Seed the thread first: on an unseeded one, the
// next request wipes this generator and instantiates a fresh one.
int q8z_set_private_drbg_for_test(q8z_drbg drbg) {
    Q8Z_ENSURE(q8z_in_unit_test(), Q8Z_ERR_NOT_IN_UNIT_TEST);
    Q8Z_GUARD(q8z_drbg_wipe(&t_rand.private_drbg));
    t_rand.private_drbg = drbg;
    return 0;
}

}  // extern "C"
