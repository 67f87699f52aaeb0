/* q8z error codes, their types and texts, and the per-thread error state. */
#ifndef Q8Z_ERROR_H
#define Q8Z_ERROR_H

#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>

#include "q8z/error_table.h"

#ifdef __cplusplus
extern "C" {
#endif

/* What a caller is meant to do with an error; bits 26 to 28 of every code. */
typedef enum {
    Q8Z_ERR_T_OK = 0,
    Q8Z_ERR_T_IO,
    Q8Z_ERR_T_CLOSED,
    Q8Z_ERR_T_BLOCKED,
    Q8Z_ERR_T_ALERT,
    Q8Z_ERR_T_PROTO,
    Q8Z_ERR_T_INTERNAL,
    Q8Z_ERR_T_USAGE,
} q8z_error_type;

#define Q8Z_ERR_TYPE_SHIFT 26

#define Q8Z_ERR_ENUM_FIRST_(type, name, text) name = (Q8Z_ERR_T_##type << Q8Z_ERR_TYPE_SHIFT),
#define Q8Z_ERR_ENUM_NEXT_(type, name, text) name,
enum q8z_error { Q8Z_ERROR_TABLE(Q8Z_ERR_ENUM_FIRST_, Q8Z_ERR_ENUM_NEXT_) };
#undef Q8Z_ERR_ENUM_FIRST_
#undef Q8Z_ERR_ENUM_NEXT_

/* Result convention: one signal, 0 for success and -1 for failure. */
typedef struct {
    int error_signal;
} q8z_result;

#define Q8Z_RESULT_OK_VALUE 0
#define Q8Z_RESULT_ERROR_VALUE (-1)

bool q8z_result_is_ok(q8z_result result);
bool q8z_result_is_error(q8z_result result);
void q8z_result_ignore(q8z_result result);

/* The calling thread's error state. */
int *q8z_errno_location(void);
int *q8z_errno_addr(void);
const char *q8z_debug_str_get(void);
#define q8z_errno (*q8z_errno_location())
/* The calling thread's failure site text ("Error encountered in " file:line), null until the
 * thread's first failure. */
#define q8z_debug_str (q8z_debug_str_get())

const char *q8z_strerror(int error, const char *lang);
const char *q8z_strerror_name(int error);
const char *q8z_strerror_debug(int error, const char *lang);
int q8z_error_get_type(int error);

/* Stack traces of failures, when switched on. */
struct q8z_stacktrace {
    char **trace;
    int trace_size;
};

bool q8z_stack_traces_enabled(void);
int q8z_stack_traces_enabled_set(bool newval);
int q8z_calculate_stacktrace(void);
int q8z_get_stacktrace(struct q8z_stacktrace *trace);
int q8z_free_stacktrace(void);
int q8z_print_stacktrace(FILE *fptr);

/* Raises an error at a failure site: sets the site text and the code, then captures a trace.
 * Library code uses the Q8Z_BAIL family of macros rather than calling this directly. */
void q8z_error_raise(int error, const char *site);

#ifdef __cplusplus
}
#endif

#endif /* Q8Z_ERROR_H */
