// What every post-quantum KEM source shares (private to the library): the entry-point frame
// (enablement guard, error raising with this library's site text) and stack temporaries that
// wipe themselves.
#pragma once

#include <openssl/crypto.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include "internal/macros.h"
#include "orv/bytes.h"
#include "pq-crypto/q8z_pq.h"

// First step of every KEM entry point: the KEMs do not run in FIPS mode. Raises
// Q8Z_ERR_PQ_DISABLED (site text, stack trace) and returns -1 before any buffer is touched.
#define Q8Z_PQ_ENSURE_ENABLED() Q8Z_ENSURE(q8z_pq_is_enabled(), Q8Z_ERR_PQ_DISABLED)

namespace q8z::pq {

// A stack temporary, zeroed when created and cleansed with `wipe` when it goes out of scope,
// whatever the exit path.
template <class T, void (*wipe)(void *, size_t) = OPENSSL_cleanse>
struct Wiped : T {
    Wiped() : T{} {}
    ~Wiped() { wipe(static_cast<T *>(this), sizeof(T)); }
    Wiped(const Wiped &) = delete;
    Wiped &operator=(const Wiped &) = delete;
};

// Wiped byte buffer of n bytes.
template <size_t n>
using WipedBytes = Wiped<std::array<uint8_t, n>>;

}  // namespace q8z::pq
