// Error codes, texts and the per-thread error state.
#include <execinfo.h>
#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "internal/macros.h"
#include "q8z/error.h"

namespace {

// Keeps the last error of each thread as a code, a site string and an optional stack trace, and
// turns codes into text. Raising an error stores the code and site first and then captures a trace
// if tracing is on. The trace belongs to the thread's state and is freed before a new one replaces
// it.
thread_local int tl_errno = Q8Z_ERR_OK;
// Holds the pointer itself, not a copy, so the site string must stay valid after the raise, as a
// literal does.
thread_local const char *tl_debug_str = nullptr;
thread_local q8z_stacktrace tl_stacktrace = {nullptr, 0};

// One switch for the whole process, unlike the per-thread state above.
bool g_stack_traces_enabled = false;

constexpr int kMaxFrames = 20;
constexpr const char *kNoLanguage = "Language is not supported for error translation";
constexpr const char *kUnknown = "Internal q8z error";

// A null language means English, and the comparison ignores case.
bool language_supported(const char *lang) { return lang == nullptr || strcasecmp(lang, "EN") == 0; }

}  // namespace

extern "C" {

// A signal holding some third value is neither ok nor error, so these two tests are not opposites.
bool q8z_result_is_ok(q8z_result result) { return result.error_signal == Q8Z_RESULT_OK_VALUE; }
bool q8z_result_is_error(q8z_result result) { return result.error_signal == Q8Z_RESULT_ERROR_VALUE; }
void q8z_result_ignore(q8z_result /*result*/) {}

// Returns a writable address, so a caller can also reset its own thread's code.
int *q8z_errno_location(void) { return &tl_errno; }
int *q8z_errno_addr(void) { return &tl_errno; }
const char *q8z_debug_str_get(void) { return tl_debug_str; }

const char *q8z_strerror(int error, const char *lang) {
    if (!language_supported(lang)) {
        return kNoLanguage;
    }
#define Q8Z_ERR_TEXT_CASE_(type, name, text) \
    case name:                               \
        return text;
    switch (error) {
        // The table expands into one case per error, so a duplicated code fails to compile.
        Q8Z_ERROR_TABLE(Q8Z_ERR_TEXT_CASE_, Q8Z_ERR_TEXT_CASE_)
    }
#undef Q8Z_ERR_TEXT_CASE_
    return kUnknown;
}

const char *q8z_strerror_name(int error) {
#define Q8Z_ERR_NAME_CASE_(type, name, text) \
    case name:                               \
        return #name;
    switch (error) {
        Q8Z_ERROR_TABLE(Q8Z_ERR_NAME_CASE_, Q8Z_ERR_NAME_CASE_)
    }
#undef Q8Z_ERR_NAME_CASE_
    return kUnknown;
}

const char *q8z_strerror_debug(int error, const char *lang) {
    if (!language_supported(lang)) {
        return kNoLanguage;
    }
    if (error == Q8Z_ERR_OK) {
        return q8z_strerror(Q8Z_ERR_OK, lang);
    }
    // This is the site of the thread's latest error, whatever nonzero code was passed in. It is
    // null if none was recorded.
    return tl_debug_str;
}

// The type sits in the high bits of the code, above the number within that type.
int q8z_error_get_type(int error) { return error >> Q8Z_ERR_TYPE_SHIFT; }

bool q8z_stack_traces_enabled(void) { return g_stack_traces_enabled; }

int q8z_stack_traces_enabled_set(bool newval) {
    g_stack_traces_enabled = newval;
    return 0;
}

int q8z_free_stacktrace(void) {
    if (tl_stacktrace.trace != nullptr) {
        std::free(tl_stacktrace.trace);  // one block from backtrace_symbols
        tl_stacktrace.trace = nullptr;
        tl_stacktrace.trace_size = 0;
    }
    return 0;
}

int q8z_calculate_stacktrace(void) {
    if (!g_stack_traces_enabled) {
        return 0;
    }
    // Capturing can change errno, so it is put back for callers that still need the system error.
    const int saved_errno = errno;
    q8z_free_stacktrace();
    void *frames[kMaxFrames];
    const int n = backtrace(frames, kMaxFrames);
    char **symbols = n > 0 ? backtrace_symbols(frames, n) : nullptr;
    tl_stacktrace.trace = symbols;
    // If the symbols cannot be allocated the count becomes 0, which keeps the print loop off a
    // null array.
    tl_stacktrace.trace_size = symbols != nullptr ? n : 0;
    errno = saved_errno;
    return 0;
}

int q8z_get_stacktrace(q8z_stacktrace *trace) {
    Q8Z_ENSURE_REF(trace);
    *trace = tl_stacktrace;
    return 0;
}

int q8z_print_stacktrace(FILE *fptr) {
    Q8Z_ENSURE_REF(fptr);
    if (!g_stack_traces_enabled) {
        std::fputs("NOTE: Some details are omitted, run with Q8Z_PRINT_STACKTRACE=1 for a verbose backtrace.\n",
                   fptr);
        std::fputs("See the q8z usage guide, section on error handling, for how to read q8z errors.\n", fptr);
        return 0;
    }
    std::fputs("\nStacktrace is:\n", fptr);
    for (int i = 0; i < tl_stacktrace.trace_size; ++i) {
        std::fputs(tl_stacktrace.trace[i], fptr);
        std::fputc('\n', fptr);
    }
    return 0;
}

void q8z_error_raise(int error, const char *site) {
    tl_debug_str = site;
    tl_errno = error;
    q8z_calculate_stacktrace();
}

}  // extern "C"

// Used by the guarded copy: sets code and the caller's site, captures no trace.
void q8z_error_set_without_trace(int error, const char *site) {
    // An earlier trace stays in place, so it may belong to a different error than this code.
    tl_debug_str = site;
    tl_errno = error;
}
