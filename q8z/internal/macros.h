// Failure-site helpers used by every q8z source file (private to the library).
//
// Q8Z_BAIL(code) sets the thread's error state with this site's text and returns the failure
// value of the enclosing function, whichever convention it follows (int -1, the failed
// q8z_result, or a null pointer). Q8Z_GUARD(expr) passes a failure of a callee on without
// touching the error state.
#pragma once

#include <cstdint>

#include "q8z/error.h"
#include "q8z/mem.h"

namespace q8z {

// The failure value of every return convention of the library.
struct failure {
    constexpr operator int() const { return -1; }
    constexpr operator q8z_result() const { return q8z_result{Q8Z_RESULT_ERROR_VALUE}; }
    template <class T>
    constexpr operator T *() const { return nullptr; }
};

inline bool failed(int rc) { return rc < 0; }
inline bool failed(q8z_result r) { return r.error_signal != Q8Z_RESULT_OK_VALUE; }
template <class T>
inline bool failed(T *p) { return p == nullptr; }

constexpr q8z_result ok_result{Q8Z_RESULT_OK_VALUE};

}  // namespace q8z

#define Q8Z_STR2_(x) #x
#define Q8Z_STR_(x) Q8Z_STR2_(x)
#define Q8Z_SITE ("Error encountered in " __FILE__ ":" Q8Z_STR_(__LINE__))

#define Q8Z_BAIL(code)                          \
    do {                                        \
        q8z_error_raise((code), Q8Z_SITE);      \
        return ::q8z::failure{};                \
    } while (0)

#define Q8Z_ENSURE(cond, code)   \
    do {                         \
        if (!(cond)) {           \
            Q8Z_BAIL(code);      \
        }                        \
    } while (0)

#define Q8Z_ENSURE_REF(p) Q8Z_ENSURE((p) != nullptr, Q8Z_ERR_NULL)

#define Q8Z_GUARD(expr)                    \
    do {                                   \
        if (::q8z::failed(expr)) {         \
            return ::q8z::failure{};       \
        }                                  \
    } while (0)

// Result-returning success.
#define Q8Z_OK_RESULT (::q8z::ok_result)

// Sets the error state without capturing a stack trace (the guarded copy's convention).
void q8z_error_set_without_trace(int error, const char *site);

// A byte copy whose pointers are checked (q8z_ensure_memcpy_trace); nothing happens for 0 bytes.
#define Q8Z_CHECKED_MEMCPY(dst, src, n)                                                \
    do {                                                                              \
        if ((n) > 0 && q8z_ensure_memcpy_trace((dst), (src), (n), Q8Z_SITE) == nullptr) { \
            return ::q8z::failure{};                                                  \
        }                                                                             \
    } while (0)
